// Command lines of the host programs. Long options are written "--name value" or "--name=value"
// and may come before, between or after the positional arguments; "--" ends the options (what
// follows is positional even when it starts with '-'); a lone "-" is positional. Short flags
// ("-r") may be bundled ("-lR"). Each program lists its options in a table: adding an option is
// adding a row.
#pragma once

#include <functional>
#include <string>
#include <vector>

enum CliArity {
    CliFlag,          // no value
    CliValue,         // a value, inline or the next argument
    CliOptionalValue, // an inline value, or the next argument when `takes_next` accepts it
};

struct CliOption {
    std::string name; // "--size", or "-r" for a short flag
    CliArity arity = CliFlag;
    // Receives the value ("" for a flag or an absent optional value); false with `error` set (a
    // text without the option's name, which the parser puts in front) when the value is bad.
    std::function<bool(const std::string& value, std::string& error)> apply;
    // For CliOptionalValue: whether the next argument is the option's value.
    std::function<bool(const std::string& next)> takes_next = nullptr;
};

// Applies the options in argument order and collects the rest in `positional`. On a usage error
// returns false with a one-line message in `error`.
bool cli_parse(const std::vector<CliOption>& options, const std::vector<std::string>& args,
               std::vector<std::string>& positional, std::string& error);

// Options that set a variable.
CliOption cli_flag(const std::string& name, bool& target);
CliOption cli_string(const std::string& name, std::string& target);

// What every program answers before anything else: "-h"/"--help" prints `usage` to standard
// output, "--version" prints the version line. Returns true when one of them was answered.
// Arguments after "--" are not looked at.
bool cli_answer_help_or_version(const std::vector<std::string>& args, const char* program, const char* usage);
