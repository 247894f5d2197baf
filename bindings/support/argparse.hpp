// Command-line options of command entries, declared as a table and parsed by
// the host's argparse, so help, usage, prefix matching and exit status 2 are
// exactly the host's.
#pragma once

#include "support/support.hpp"

#include <map>
#include <variant>

namespace zorvat::bind {

using ArgScalar = std::variant<std::monostate, bool, std::int64_t, double, std::string>;
using ArgValue = std::variant<std::monostate, bool, std::int64_t, double, std::string, std::vector<std::string>>;

enum class ArgType { Str, Int, Float };
enum class ArgAction { Store, StoreTrue, Append };

struct Option {
    std::vector<std::string> flags;   // "--session-id", "-s"; a name without "-" is positional
    std::string help;
    ArgType type = ArgType::Str;
    ArgAction action = ArgAction::Store;
    ArgScalar default_value{};        // monostate: argparse's own default
    std::vector<std::string> choices;
    bool optional_value = false;      // nargs='?'
    ArgScalar const_value{};          // the value of a flag given without one (nargs='?')
    bool required = false;
    std::string metavar;
    std::string dest;
    int group = -1;                   // index into Parser::groups (mutually exclusive)
};

struct ExclusiveGroup {
    bool required = false;
};

struct Parser {
    std::string description;
    std::string epilog;
    std::string prog;                 // empty: argparse takes it from sys.argv[0]
    bool raw_description = false;     // keep line breaks of description/epilog
    std::vector<Option> options;
    std::vector<ExclusiveGroup> groups;
};

class ParsedArgs {
public:
    std::map<std::string, ArgValue> values;

    bool has(const std::string& dest) const;
    bool is_none(const std::string& dest) const;
    std::optional<std::string> str(const std::string& dest) const;
    std::optional<std::int64_t> integer(const std::string& dest) const;
    std::optional<double> number(const std::string& dest) const;
    bool flag(const std::string& dest) const;
    std::vector<std::string> list(const std::string& dest) const;
};

// Builds the argparse parser for the table.
nb::object make_parser(const Parser& spec);
// Adds the table's options to an existing parser (sub-command protocol).
void add_options(nb::handle parser, const Parser& spec);
// Parses argv (default: sys.argv[1:]); a usage error raises SystemExit(2).
ParsedArgs parse_args(const Parser& spec, std::optional<std::vector<std::string>> argv = std::nullopt);
// Converts an argparse Namespace.
ParsedArgs from_namespace(nb::handle ns);

}  // namespace zorvat::bind
