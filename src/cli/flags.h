// Command-line options for the tools (replay, and the appliance manager):
// "-name value", "-name=value", "--name" and "--name=value"; a boolean option
// takes no separate value. Parsing stops at the first argument that is not an
// option, or after "--". "-h"/"-help"/"--help" asks for the usage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrelon::cli {

class FlagSet {
 public:
  // program: the name shown in "Usage of PROGRAM:".
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Each registration stores the default in *target at once; Parse overwrites
  // it when the option is given. Targets must outlive the FlagSet.
  void String(std::string name, std::string* target, std::string def, std::string usage);
  void Bool(std::string name, bool* target, bool def, std::string usage);
  void Int(std::string name, int64_t* target, int64_t def, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    // For kError: "flag provided but not defined: -x" and the like.
    std::string message;
  };
  // Parses the arguments after the program name.
  ParseResult Parse(const std::vector<std::string>& args);

  // The usage text: "Usage of PROGRAM:" then one entry per option in name
  // order, each with its type, usage text and a non-zero default.
  std::string Usage() const;
  // Arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the option was given on the command line.
  bool Given(const std::string& name) const;

 private:
  enum class Kind { kString, kBool, kInt };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string def_text;
    std::string usage;
    bool given = false;
  };
  Flag* Find(const std::string& name);
  // Stores text into the flag; false when it does not parse.
  static bool Set(Flag& f, const std::string& text);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

// Parses argv[1..] and ends the process the conventional way: on a help
// request the usage goes to standard error and the status is 0; on an error
// the message and the usage go to standard error and the status is 2.
void ParseOrExit(FlagSet& flags, int argc, char** argv);

}  // namespace kestrelon::cli
