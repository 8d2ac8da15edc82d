// svtrace: the command-line host of the trace libraries.
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "tools/commands/cli.hpp"
#include "tools/host/host.hpp"
#include "tools/host/locate.hpp"
#include "tools/sql/clickhouse.hpp"
#include "tools/support/build_info.hpp"
#include "tools/support/output.hpp"
#include "tools/walk/walk.hpp"

namespace {

using namespace svt;

// Writes text to standard output; false when it could not be written whole.
bool print(const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

int show(const std::string& text) {
  if (!standard_output_closed() && print(text)) return kOk;
  std::fputs("svtrace: cannot write standard output\n", stderr);
  return kUsage;
}

// The version and the libraries this svtrace would load, as found now.
std::string version_text() {
  std::string text = std::string("svtrace ") + kProjectVersion + "\n";
  std::string error;
  const auto found = locate_libraries(error);
  if (!found) return text + error + "\n";
  for (const std::string& path : found->paths) {
    auto library = load_library(path, error);
    text += library ? "library " + path + "\n" : error + "\n";
  }
  return text;
}

const command_def* g_command = nullptr;  // for the help pointer of usage errors

int run(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(tool_help().c_str(), stderr);
    return kUsage;
  }
  const std::string first = argv[1];
  if (first == "--help" || first == "-h") return show(tool_help());
  if (first == "--version" || first == "-V") return show(version_text());
  if (first == "help") {
    if (argc < 3) return show(tool_help());
    const command_def* c = find_command(argv[2]);
    if (c == nullptr) throw usage_error{std::string("no command '") + argv[2] + "'" + command_suggestion(argv[2])};
    return show(command_help(*c));
  }
  // Generated documents, for the build: not user commands.
  if (first == "__man") return show(man_page(kProjectVersion));
  if (first == "__complete-bash") return show(bash_completion());

  g_command = find_command(first);
  if (g_command == nullptr) throw usage_error{"unknown command '" + first + "'" + command_suggestion(first)};
  const parsed_args args = parse_command_line(*g_command, argc, argv, 2);
  // The values are copied out: blank the passwords of URLs in the process's
  // own command line, which every user of the machine can read.
  scrub_credentials(argc, argv);
  if (args.has("help")) return show(command_help(*g_command));
  return g_command->run(args);
}

}  // namespace

int main(int argc, char** argv) {
  ensure_standard_descriptors();
  remove_temporary_outputs_on_signals();
  try {
    return run(argc, argv);
  } catch (const usage_error& e) {
    clear_progress_line();
    const std::string help = g_command ? std::string("svtrace help ") + g_command->name : "svtrace --help";
    std::fprintf(stderr, "svtrace: %s\nTry '%s'.\n", redact_credentials(e.message).c_str(), help.c_str());
    return kUsage;
  } catch (const std::bad_alloc&) {
    clear_progress_line();
    std::fputs("svtrace: out of memory\n", stderr);
    return kUsage;
  } catch (const std::exception& e) {
    clear_progress_line();
    std::fprintf(stderr, "svtrace: %s\n", redact_credentials(e.what()).c_str());
    return kUsage;
  }
}
