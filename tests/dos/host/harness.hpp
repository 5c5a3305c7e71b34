// What the DOS tests' host side shares: the environment, files whole, the
// simulated BK-0010's report, commands run with a bound, and text as a DOS
// program writes it.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace bklink::dostest {

// The variable's value, or "" when it is not set.
std::string environment(const char* name);

// The whole file, or "" when it cannot be read.
std::string slurp(const std::filesystem::path& path);

// bk0010sim's report (key=value lines); an unreadable file gives none.
std::map<std::string, std::string> read_report(const std::filesystem::path& path);

// A test's expectation that `report` has `expected`'s keys with its values;
// `log` says what the tools said, where a key is missing.
void expect_report(const std::map<std::string, std::string>& report,
                   const std::map<std::string, std::string>& expected, const std::string& log);

// Runs `argv` in `folder` (the current one when empty), its standard
// input from /dev/null, its standard output into `out` and its error
// into `err` (both into `out` when `err` is empty).  Its exit status, or
// -1 when it had to be killed after `limit` or did not end by itself.
int run_command(const std::vector<std::string>& argv, const std::filesystem::path& out,
                const std::filesystem::path& err, std::chrono::seconds limit,
                const std::filesystem::path& folder = {});

// Text as a DOS program writes it: code page 866 (the programs' own
// table, link/console.cpp), CR LF line ends; a bare CR stays bare.
std::string dos_text(std::string_view utf8);

}  // namespace bklink::dostest
