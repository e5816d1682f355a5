// Opening a page on Linux and other POSIX systems: xdg-open, with a page of our own in between.

#include "platform/browser.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

#include "platform/files.h"
#include "platform/posix/support.h"

namespace tarn::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBrowserPage = "open.html";

std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

Result<void> openBrowser(const std::string& url, const std::string& privateDir) {
    // Every local user can read a process's arguments here, and the address carries the access
    // token. The browser is therefore handed an owner-only page that sends it on to the address.
    TRY_VOID(makePrivateDir(privateDir));
    const std::string page = (fs::path(privateDir) / kBrowserPage).string();
    const std::string target = htmlEscape(url);
    TRY_VOID(replaceFileAtomic(page,
                               "<!doctype html>\n<meta charset=\"utf-8\">\n"
                               "<meta name=\"referrer\" content=\"no-referrer\">\n"
                               "<meta http-equiv=\"refresh\" content=\"0;url=" +
                                   target +
                                   "\">\n"
                                   "<title>Tarnwick VPN</title>\n<a href=\"" +
                                   target + "\">Tarnwick VPN</a>\n"));
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    auto pid = spawn("xdg-open", {page}, true, devnull, devnull, devnull);
    if (devnull >= 0) ::close(devnull);
    if (!pid) return err(pid.error());
    reapLater(*pid);
    return {};
}

void forgetBrowserPage(const std::string& privateDir) {
    std::error_code ec;
    fs::remove(fs::path(privateDir) / kBrowserPage, ec);
}

}  // namespace tarn::platform
