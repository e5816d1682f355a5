#pragma once
// The console command's option parser. Its complaints, its summary and its exit statuses are
// part of the command's interface, and no C++ library produces them in this exact form, so the
// small parser is written here.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarn::cli {

class FlagSet {
  public:
    explicit FlagSet(std::string name) : name_(std::move(name)) {}

    // A text option; `target` receives the value and starts at `def`.
    void text(std::string* target, const std::string& name, const std::string& def,
              const std::string& usage);
    // A switch, set by its bare name or by -name=BOOL.
    void boolean(bool* target, const std::string& name, bool def, const std::string& usage);

    // Parses the arguments. Gives nothing when the command may go on; otherwise the exit status
    // with which the process must end (2 after a complaint, 0 after a help request), the text
    // for standard error having been put in `errOut`.
    std::optional<int> parse(const std::vector<std::string>& args, std::string& errOut);

    // The option summary: the "Usage of NAME:" heading and one entry per option.
    std::string usage() const;

    // The arguments left after the options.
    const std::vector<std::string>& rest() const { return rest_; }

  private:
    struct Flag {
        bool isBool = false;
        std::string usage;
        std::string defValue;
        std::string* textTarget = nullptr;
        bool* boolTarget = nullptr;
    };

    std::string name_;
    std::map<std::string, Flag> flags_;  // ordered by name, as the summary lists them
    std::vector<std::string> rest_;
};

}  // namespace tarn::cli
