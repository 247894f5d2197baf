// The bridge from a command's option table to the host's argparse, so help,
// usage, prefix matching and exit status 2 are exactly the host's; the parsed
// values then fill the command's options struct (`parse_command`).
#pragma once

#include "support/support.hpp"

#include "zorvat/base/command_line.hpp"

#include <map>
#include <variant>

namespace zorvat::bind {

// The table types are the core's (zorvat/base/command_line.hpp): a command
// declares its options there, beside its options struct.
using ArgScalar = cli::Scalar;
using ArgValue = cli::Parsed;
using ArgType = cli::Type;
using ArgAction = cli::Action;
using Option = cli::Arg;
using ExclusiveGroup = cli::Group;

struct Parser {
    std::string description;
    std::string epilog;
    std::string prog;                 // empty: argparse takes it from sys.argv[0]
    bool raw_description = false;     // keep line breaks of description/epilog
    std::vector<Option> options;
    std::vector<ExclusiveGroup> groups;
};

// What argparse parsed, by destination.
struct ParsedArgs {
    cli::ParsedValues values;
};

// Builds the argparse parser for the table.
nb::object make_parser(const Parser& spec);
// Builds it and parses sys.argv[1:] to its Namespace; a usage error raises SystemExit(2).
nb::object parse_namespace(const Parser& spec);
// Adds the table's options to an existing parser (sub-command protocol).
void add_options(nb::handle parser, const Parser& spec);
// Parses argv (default: sys.argv[1:]); a usage error raises SystemExit(2).
ParsedArgs parse_args(const Parser& spec, std::optional<std::vector<std::string>> argv = std::nullopt);
// Converts an argparse Namespace.
ParsedArgs from_namespace(nb::handle ns);

// A command's declared options as the bridge's table.
template <class O>
Parser parser_of(const cli::Command<O>& command) {
    Parser p;
    p.description = command.description;
    p.epilog = command.epilog;
    p.raw_description = command.raw_description;
    p.groups = command.groups;
    for (const auto& option : command.options) p.options.push_back(option.arg);
    return p;
}

// Parses argv (default: sys.argv[1:]) against the command's options and fills
// its options struct; a usage error raises SystemExit(2).
template <class O>
O parse_command(const cli::Command<O>& command, std::optional<std::vector<std::string>> argv = std::nullopt) {
    return cli::fill(command, parse_args(parser_of(command), std::move(argv)).values);
}

// Adds the command's options to an existing parser (sub-command protocol).
template <class O>
void add_options(nb::handle parser, const cli::Command<O>& command) {
    add_options(parser, parser_of(command));
}

// The options struct from an argparse Namespace (sub-command protocol).
template <class O>
O from_namespace(const cli::Command<O>& command, nb::handle ns) {
    return cli::fill(command, from_namespace(ns).values);
}

}  // namespace zorvat::bind
