/*
 * Parses command lines against a table of options, each with a name, an arity and a function that
 * takes its value. cli_parse looks up each argument and hands the value to that function, while
 * other arguments are collected as positional. cli_flag and cli_string build table entries that
 * write straight into the caller's variables, so these must outlive the table. The first error
 * stops the parse, but options applied before it keep their effect.
 */
#include "tools/host_cli/cli_args.h"

#include "tools/host_cli/cli_version.h"

#include <cstddef>
#include <cstdio>

namespace {

const CliOption* find(const std::vector<CliOption>& options, const std::string& name) {
    for(const CliOption& o : options)
        if(o.name == name) return &o;
    return nullptr;
}

bool apply(const CliOption& o, const std::string& value, std::string& error) {
    std::string why;
    if(o.apply(value, why)) return true;
    error = o.name + ": " + why;
    return false;
}

// "-lR" as "-l" and "-R" when every letter is a known short flag.
bool bundled_flags(const std::vector<CliOption>& options, const std::string& arg, std::vector<const CliOption*>& out) {
    // A bundle needs a single dash and at least two letters. On false, out may already hold some
    // flags and must not be used.
    if(arg.size() < 3 || arg[0] != '-' || arg[1] == '-') return false;
    for(size_t i = 1; i < arg.size(); i++) {
        const CliOption* o = find(options, std::string("-") + arg[i]);
        if(!o || o->arity != CliFlag) return false;
        out.push_back(o);
    }
    return true;
}

} // namespace

bool cli_parse(const std::vector<CliOption>& options, const std::vector<std::string>& args,
               std::vector<std::string>& positional, std::string& error) {
    for(size_t i = 0; i < args.size(); i++) {
        const std::string& arg = args[i];
        if(arg == "--") {
            positional.insert(positional.end(), args.begin() + std::ptrdiff_t(i) + 1, args.end());
            return true;
        }
        // A lone "-" and an empty argument count as positional.
        if(arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        std::string name = arg;
        std::string value;
        bool inline_value = false;
        // Only options with two dashes are split, at the first equals sign: "--set=a=b" gives the
        // name "--set" and the value "a=b".
        if(size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inline_value = true;
        }
        // The exact name is tried before a bundle, so an option such as "-ab" wins over "-a" and
        // "-b".
        const CliOption* o = find(options, name);
        if(!o) {
            std::vector<const CliOption*> flags;
            if(!bundled_flags(options, arg, flags)) {
                error = "unknown option '" + arg + "'";
                return false;
            }
            // Every letter has been looked up by now, so a bundle with one unknown letter applies
            // none of its flags.
            for(const CliOption* f : flags)
                if(!apply(*f, "", error)) return false;
            continue;
        }
        if(o->arity == CliFlag && inline_value) {
            error = name + " takes no value";
            return false;
        }
        if(o->arity == CliValue && !inline_value) {
            if(i + 1 >= args.size()) {
                error = name + " needs a value";
                return false;
            }
            // The next argument is taken as it stands, even if it begins with a dash.
            value = args[++i];
        }
        // The next argument is consumed only if the option's own test accepts it. Otherwise the
        // value stays empty and that argument is parsed in its turn.
        if(o->arity == CliOptionalValue && !inline_value && i + 1 < args.size() && o->takes_next &&
           o->takes_next(args[i + 1]))
            value = args[++i];
        if(!apply(*o, value, error)) return false;
    }
    return true;
}

CliOption cli_flag(const std::string& name, bool& target) {
    return {name, CliFlag, [&target](const std::string&, std::string&) { return target = true; }};
}

CliOption cli_string(const std::string& name, std::string& target) {
    return {name, CliValue, [&target](const std::string& v, std::string& error) {
                // Reached by "--name=" or an empty argument; the target keeps its former value.
                if(v.empty()) {
                    error = "the value is empty";
                    return false;
                }
                target = v;
                return true;
            }};
}

// True means that an answer has been printed; the first match decides which. Arguments after "--"
// are not searched.
bool cli_answer_help_or_version(const std::vector<std::string>& args, const char* program, const char* usage) {
    for(const std::string& a : args) {
        if(a == "--") break;
        if(a == "-h" || a == "--help") {
            std::fputs(usage, stdout);
            return true;
        }
        if(a == "--version") {
            std::printf("%s\n", cli_version_line(program).c_str());
            return true;
        }
    }
    return false;
}
