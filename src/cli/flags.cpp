/*
 * Parses command-line arguments into variables registered on a FlagSet and builds its usage text.
 * Each registration writes the default into its target at once and records a Flag holding an
 * untyped pointer plus the default as text. Parse walks the arguments in order, looks each name up
 * by linear search, converts its value through Set and marks the flag given, then keeps whatever
 * follows the options for Args. ParseOrExit joins parsing to the process exit status, writing any
 * message and the usage to standard error.
 */
#include "cli/flags.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/text.h"

namespace kestrelon::cli {

namespace {

// Only these exact spellings are accepted; "yes", "on" or an empty string give nullopt, which Set
// reports as a parse error.
std::optional<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

}  // namespace

void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  // The default is also kept as text so Usage can print it and tell whether it is the type's zero
  // value.
  flags_.push_back({std::move(name), Kind::kString, target, std::move(def), std::move(usage)});
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), Kind::kBool, target, def ? "true" : "false", std::move(usage)});
}

void FlagSet::Int(std::string name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), Kind::kInt, target, std::to_string(def), std::move(usage)});
}

// The first flag with the name wins, so a second registration under the same name is never found;
// the pointer aims into flags_ and is invalidated when a later registration makes the vector
// reallocate.
FlagSet::Flag* FlagSet::Find(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// False both for a name that was never registered and for a registered flag that did not appear.
bool FlagSet::Given(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return f.given;
  }
  return false;
}

bool FlagSet::Set(Flag& f, const std::string& text) {
  // target was stored from a pointer of the type matching kind, so each case casts back to exactly
  // that type.
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.target) = text;
      return true;
    case Kind::kBool: {
      auto b = ParseBool(text);
      if (!b) return false;
      *static_cast<bool*>(f.target) = *b;
      return true;
    }
    case Kind::kInt: {
      auto n = ParseInt(text);
      if (!n) return false;
      *static_cast<int64_t*>(f.target) = *n;
      return true;
    }
  }
  return false;
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  auto error = [](std::string message) { return ParseResult{Outcome::kError, std::move(message)}; };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-" is shorter than 2 characters, so it counts as a plain argument and ends the
    // options.
    if (s.size() < 2 || s[0] != '-') break;  // the first plain argument ends the options
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // Rejects "---x", "-=x" and "--=x", whose names would start with '-' or '='.
    if (name.empty() || name[0] == '-' || name[0] == '=') return error("bad flag syntax: " + s);
    std::optional<std::string> value;
    // "-a=b=c" splits at the first '=': the name is "a" and the value "b=c".
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    Flag* f = Find(name);
    if (f == nullptr) {
      // Help is recognised only when no flag named "help" or "h" is registered; a registered one
      // takes precedence.
      if (name == "help" || name == "h") return {Outcome::kHelp, ""};
      return error("flag provided but not defined: -" + name);
    }
    if (f->kind == Kind::kBool) {
      // A boolean never consumes the next argument: "-v false" sets v to true and "false" becomes
      // the first plain argument. The default "true" always parses, so the error branch is reached
      // only when an explicit value was given.
      if (!Set(*f, value.value_or("true"))) {
        return error("invalid boolean value " + Quote(*value) + " for -" + name + ": parse error");
      }
    } else {
      if (!value) {
        if (i + 1 >= args.size()) return error("flag needs an argument: -" + name);
        // The next argument is taken even if it looks like an option: "-out -v" stores "-v" in
        // out.
        value = args[++i];
      }
      if (!Set(*f, *value)) return error("invalid value " + Quote(*value) + " for flag -" + name + ": parse error");
    }
    // Targets of flags before a failing one have already been overwritten, and rest_ keeps its old
    // contents on any error return.
    f->given = true;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->kind == Kind::kString) line += " string";
    if (f->kind == Kind::kInt) line += " int";
    // Short option names keep their text on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f->usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    // Zero defaults (empty string, false, 0) are not printed; string defaults are quoted.
    const bool zero = (f->kind == Kind::kString && f->def_text.empty()) ||
                      (f->kind == Kind::kBool && f->def_text == "false") ||
                      (f->kind == Kind::kInt && f->def_text == "0");
    if (!zero) line += " (default " + (f->kind == Kind::kString ? Quote(f->def_text) : f->def_text) + ")";
    out += line + "\n";
  }
  return out;
}

void ParseOrExit(FlagSet& flags, int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const auto r = flags.Parse(args);
  if (r.outcome == FlagSet::Outcome::kOk) return;
  // A help request carries an empty message, so only the usage is written.
  std::string text = r.message.empty() ? flags.Usage() : r.message + "\n" + flags.Usage();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::exit(r.outcome == FlagSet::Outcome::kHelp ? 0 : 2);
}

}  // namespace kestrelon::cli
