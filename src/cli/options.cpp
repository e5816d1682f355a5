/*
 * Registers command-line options and parses arguments into variables the caller owns. text and
 * boolean store the default in the target at once and keep its pointer in flags_, so registration
 * comes before parse and the targets must outlive it. parse writes through those pointers from
 * left to right: a later repeat wins, and options before a faulty one have already taken effect.
 * It gives nullopt when the command may go on, otherwise a status, with the text to show in
 * errOut.
 */
#include "cli/options.h"

#include "base/quote.h"

namespace tarn::cli {

namespace {

// The boolean spellings the parser accepts.
std::optional<bool> parseBool(const std::string& s) {
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
        return false;
    }
    return std::nullopt;
}

}  // namespace

void FlagSet::text(std::string* target, const std::string& name, const std::string& def,
                   const std::string& usage) {
    *target = def;
    flags_[name] = Flag{false, usage, def, target, nullptr};
}

void FlagSet::boolean(bool* target, const std::string& name, bool def, const std::string& usage) {
    *target = def;
    flags_[name] = Flag{true, usage, def ? "true" : "false", nullptr, target};
}

std::string FlagSet::usage() const {
    std::string out = "Usage of " + name_ + ":\n";
    for (const auto& [name, flag] : flags_) {
        std::string entry = "  -" + name;
        if (!flag.isBool) entry += " string";
        // A one-letter switch keeps its help on the same line.
        entry += entry.size() <= 4 ? "\t" : "\n    \t";
        entry += flag.usage;
        // A default of false or the empty string is left out of the summary.
        const bool isZero = flag.isBool ? flag.defValue == "false" : flag.defValue.empty();
        if (!isZero) {
            entry += flag.isBool ? " (default " + flag.defValue + ")"
                                 : " (default " + quoteText(flag.defValue) + ")";
        }
        out += entry + "\n";
    }
    return out;
}

std::optional<int> FlagSet::parse(const std::vector<std::string>& args, std::string& errOut) {
    auto complain = [&](const std::string& msg) {
        errOut = msg + "\n" + usage();
        return 2;
    };
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& s = args[i];
        // A lone "-" or a word without a dash ends the options; it and what follows go to rest_.
        if (s.size() < 2 || s[0] != '-') break;
        std::size_t dashes = 1;
        if (s[1] == '-') {
            dashes = 2;
            if (s.size() == 2) {  // "--" ends the options
                ++i;
                break;
            }
        }
        std::string name = s.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return complain("bad flag syntax: " + s);
        }
        ++i;
        bool hasValue = false;
        std::string value;
        // Splits at the first '=', so "-s=a=b" gives the name s and the value "a=b".
        if (const auto eq = name.find('=', 1); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        const auto it = flags_.find(name);
        if (it == flags_.end()) {
            // Reached only when no option of that name is registered, so a registered "h" takes
            // precedence.
            if (name == "help" || name == "h") {
                errOut = usage();
                return 0;
            }
            return complain("flag provided but not defined: -" + name);
        }
        Flag& flag = it->second;
        if (flag.isBool) {
            // A switch takes a value only after '=': in "-v false" it turns on, and "false" ends
            // the options.
            if (!hasValue) {
                *flag.boolTarget = true;
                continue;
            }
            const auto b = parseBool(value);
            if (!b) {
                return complain("invalid boolean value " + quoteText(value) + " for -" + name +
                                ": parse error");
            }
            *flag.boolTarget = *b;
            continue;
        }
        // The next argument is taken even if it starts with a dash: "-u -v" sets u to "-v". "-u="
        // sets it to empty and takes nothing.
        if (!hasValue && i < args.size()) {
            value = args[i++];
            hasValue = true;
        }
        if (!hasValue) return complain("flag needs an argument: -" + name);
        *flag.textTarget = value;
    }
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return std::nullopt;
}

}  // namespace tarn::cli
