// Runs the appliance CLI as a child process: executed directly with separate
// arguments (never through a shell), the manager's environment plus
// BRINDLEMAR_ACTOR, standard output and error captured together, and a
// deadline that does not depend on the HTTP client.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kestrelon::appliance::manager {

struct CLIFailure {
  std::string summary;  // the last non-empty output line without "brindlemar: ", else the process error
  std::string output;   // the whole captured output
  std::string processError;  // "exit status 1", "signal: killed", "fork/exec PATH: ..."
};

struct CLIRun {
  std::string path;
  std::vector<std::string> args;
  std::string actor;
  std::optional<std::string> input;  // written to standard input followed by a newline
  std::chrono::milliseconds deadline{std::chrono::seconds(300)};
};

// The trimmed output, invalid UTF-8 replaced by "?", or the failure.
std::expected<std::string, CLIFailure> RunCLI(const CLIRun& run);

// Replaces each run of invalid UTF-8 bytes with "?".
std::string ValidUTF8OrQuestionMarks(std::string_view s);
// The summary rule applied to an output text; empty when it has no non-empty line.
std::string CLISummary(std::string_view output);

}  // namespace kestrelon::appliance::manager
