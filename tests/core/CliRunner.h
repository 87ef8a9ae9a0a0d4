#pragma once
// Runs bmpfx-cli as a whole process for the command-line tests.

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace clitest {

struct Outcome {
  int exitCode = -1;
  std::string err;
};

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs the CLI with the arguments (each quoted), capturing stderr; with a
// pipeInput, the CLI's standard input is a pipe that file is fed through;
// environment (NAME=value ...) is set for the CLI alone.
inline Outcome RunCli(const std::vector<std::string>& args, const std::filesystem::path& errFile,
               const std::filesystem::path& pipeInput = {}, const std::string& environment = {}) {
  std::string command = pipeInput.empty() ? std::string() : "cat " + Quote(pipeInput.string()) + " | ";
  if (!environment.empty()) command += "env " + environment + ' ';
  command += Quote(BMPFX_CLI_PATH);
  for (const auto& a : args) {
    command += ' ';
    command += Quote(a);
  }
  command += " 2>";
  command += Quote(errFile.string());
  command += " >/dev/null";
  const int status = std::system(command.c_str());
  Outcome o;
  o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(errFile, std::ios::binary);
  o.err.assign(std::istreambuf_iterator<char>(in), {});
  return o;
}

}  // namespace clitest
