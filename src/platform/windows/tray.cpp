// The notification-area icon on Windows: a hidden window on a thread of its own owns the icon,
// answers the shell's messages and shows the menu.

#include "platform/tray.h"

// support.h brings windows.h, which the shell's headers below need first.
// clang-format off
#include "platform/windows/support.h"
#include <shellapi.h>
#include <windowsx.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tarn::platform {

namespace {

constexpr wchar_t kClassName[] = L"TarnwickVPNTray";
constexpr UINT kIconId = 1;
constexpr UINT kCallback = WM_APP + 1;  // the shell's messages about the icon
constexpr UINT kRefresh = WM_APP + 2;   // show() and notify() wake the window with this
constexpr UINT kShowMenu = WM_APP + 3;  // the menu, at the point in wParam and lParam
constexpr UINT_PTR kRetryTimer = 1;
// While the icon is not in the notification area (the shell is still starting at sign-in),
// it is tried again this often, besides at the shell's own "TaskbarCreated".
constexpr UINT kRetryMs = 3000;

// Copies UTF-8 text into a fixed buffer of the shell's records, cut at a whole character and
// always terminated.
template <std::size_t N>
void copyText(wchar_t (&to)[N], const std::string& from) {
    std::wstring w = widen(from);
    if (w.size() >= N) {
        w.resize(N - 1);
        // A lone high surrogate at the cut would show as a box.
        if (!w.empty() && w.back() >= 0xD800 && w.back() <= 0xDBFF) w.pop_back();
    }
    std::copy(w.begin(), w.end(), to);
    to[w.size()] = L'\0';
}

// One picture drawn into a 32-bit image with its own transparency: a ring, an arc with a dot, or
// a full disc with a check mark. The shapes differ as well as the colours.
HICON drawPicture(TrayPicture picture, int size) {
    BITMAPV5HEADER bi{};
    bi.bV5Size = sizeof(bi);
    bi.bV5Width = size;
    bi.bV5Height = -size;  // top-down rows
    bi.bV5Planes = 1;
    bi.bV5BitCount = 32;
    bi.bV5Compression = BI_BITFIELDS;
    bi.bV5RedMask = 0x00FF0000;
    bi.bV5GreenMask = 0x0000FF00;
    bi.bV5BlueMask = 0x000000FF;
    bi.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HBITMAP color = ::CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS,
                                       &bits, nullptr, 0);
    if (color == nullptr) return nullptr;
    HBITMAP mask = ::CreateBitmap(size, size, 1, 1, nullptr);

    const COLORREF rgb = picture == TrayPicture::On     ? RGB(0x1E, 0x9E, 0x4A)
                         : picture == TrayPicture::Busy ? RGB(0xE0, 0x8A, 0x00)
                                                        : RGB(0x80, 0x80, 0x80);
    auto* px = static_cast<std::uint32_t*>(bits);
    const double c = (size - 1) / 2.0;
    const double outer = size / 2.0 - 0.5;
    const double ring = size / 6.0;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double dx = x - c;
            const double dy = y - c;
            const double d = std::sqrt(dx * dx + dy * dy);
            // Coverage of the outer edge, smoothed over one pixel.
            double a = std::clamp(outer - d + 0.5, 0.0, 1.0);
            bool white = false;
            switch (picture) {
                case TrayPicture::Off:
                    a *= std::clamp(d - (outer - ring) + 0.5, 0.0, 1.0);
                    break;
                case TrayPicture::Busy: {
                    // Three quarters of a ring, open at the top right, and a dot in the middle.
                    const double angle = std::atan2(-dy, dx);
                    const bool gap = angle > 0.0 && angle < 3.14159265 / 2.0;
                    const double inRing = std::clamp(d - (outer - ring) + 0.5, 0.0, 1.0);
                    const double dot = std::clamp(ring - d + 0.5, 0.0, 1.0);
                    a *= std::max(gap ? 0.0 : inRing, dot);
                    break;
                }
                case TrayPicture::On: {
                    // A check mark in white across the disc: two strokes.
                    const double s = size / 16.0;
                    auto nearSegment = [&](double x1, double y1, double x2, double y2) {
                        const double vx = x2 - x1, vy = y2 - y1;
                        const double t = std::clamp(
                            ((x - x1) * vx + (y - y1) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
                        const double ex = x - (x1 + t * vx), ey = y - (y1 + t * vy);
                        return std::sqrt(ex * ex + ey * ey) < 1.1 * s;
                    };
                    white = nearSegment(4 * s, 8 * s, 7 * s, 11 * s) ||
                            nearSegment(7 * s, 11 * s, 12 * s, 5 * s);
                    break;
                }
            }
            const auto alpha = static_cast<std::uint32_t>(a * 255.0 + 0.5);
            const std::uint32_t r = white ? 255 : GetRValue(rgb);
            const std::uint32_t g = white ? 255 : GetGValue(rgb);
            const std::uint32_t b = white ? 255 : GetBValue(rgb);
            // Premultiplied, as the system expects of an image with its own transparency.
            px[y * size + x] = (alpha << 24) | ((r * alpha / 255) << 16) |
                               ((g * alpha / 255) << 8) | (b * alpha / 255);
        }
    }
    ICONINFO ii{};
    ii.fIcon = TRUE;
    ii.hbmMask = mask;
    ii.hbmColor = color;
    HICON icon = ::CreateIconIndirect(&ii);
    ::DeleteObject(color);
    if (mask != nullptr) ::DeleteObject(mask);
    return icon;
}

class WindowsTray final : public TrayIcon {
  public:
    explicit WindowsTray(std::function<void(int)> picked) : picked_(std::move(picked)) {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mu_);
        ready_.wait(lock, [this] { return started_; });
    }
    ~WindowsTray() override {
        HWND w = nullptr;
        {
            std::lock_guard lock(mu_);
            w = window_;
        }
        if (w != nullptr) ::PostMessageW(w, WM_CLOSE, 0, 0);
        if (thread_.joinable()) thread_.join();
    }
    WindowsTray(const WindowsTray&) = delete;
    WindowsTray& operator=(const WindowsTray&) = delete;

    bool running() {
        std::lock_guard lock(mu_);
        return window_ != nullptr;
    }

    void show(const TrayView& view) override {
        HWND w = nullptr;
        {
            std::lock_guard lock(mu_);
            view_ = view;
            viewChanged_ = true;
            w = window_;
        }
        if (w != nullptr) ::PostMessageW(w, kRefresh, 0, 0);
    }

    void notify(const TrayNotice& notice) override {
        HWND w = nullptr;
        {
            std::lock_guard lock(mu_);
            notices_.push_back(notice);
            w = window_;
        }
        if (w != nullptr) ::PostMessageW(w, kRefresh, 0, 0);
    }

  private:
    void run() {
        const HINSTANCE inst = ::GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = &WindowsTray::windowProc;
        wc.hInstance = inst;
        wc.lpszClassName = kClassName;
        ::RegisterClassExW(&wc);
        taskbarCreated_ = ::RegisterWindowMessageW(L"TaskbarCreated");
        // A top-level window that is never shown: a message-only window would not hear the
        // shell's broadcast when it starts again.
        HWND w = ::CreateWindowExW(0, kClassName, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                   inst, this);
        if (w != nullptr) {
            noticeText_ = ::CreateWindowExW(0, L"Static", L"", WS_CHILD, 0, 0, 0, 0, w, nullptr,
                                            inst, nullptr);
            const int size = std::max(16, ::GetSystemMetrics(SM_CXSMICON));
            for (int i = 0; i < 3; ++i) icons_[i] = drawPicture(static_cast<TrayPicture>(i), size);
        }
        {
            std::lock_guard lock(mu_);
            window_ = w;
            started_ = true;
        }
        ready_.notify_all();
        if (w == nullptr) return;
        refresh(w);
        MSG msg;
        while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
        for (HICON& icon : icons_) {
            if (icon != nullptr) ::DestroyIcon(icon);
        }
    }

    static LRESULT CALLBACK windowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_NCCREATE) {
            const auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
            ::SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        }
        auto* self = reinterpret_cast<WindowsTray*>(::GetWindowLongPtrW(w, GWLP_USERDATA));
        if (self == nullptr) return ::DefWindowProcW(w, msg, wp, lp);
        return self->handle(w, msg, wp, lp);
    }

    LRESULT handle(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
            // The shell started again and knows no icon of ours.
            added_ = false;
            refresh(w);
            return 0;
        }
        switch (msg) {
            case kRefresh:
                refresh(w);
                return 0;
            case WM_TIMER:
                if (wp == kRetryTimer) refresh(w);
                return 0;
            case kCallback:
                onShellMessage(w, wp, lp);
                return 0;
            case WM_COMMAND:
                // A choice from the menu (or delivered as the menu would deliver it).
                if (HIWORD(wp) == 0) pick(static_cast<int>(LOWORD(wp)));
                return 0;
            case WM_CLOSE:
                removeIcon(w);
                ::DestroyWindow(w);
                return 0;
            case WM_DESTROY: {
                std::lock_guard lock(mu_);
                window_ = nullptr;
            }
                ::PostQuitMessage(0);
                return 0;
            default:
                return ::DefWindowProcW(w, msg, wp, lp);
        }
    }

    void pick(int id) {
        if (id != 0 && picked_) picked_(id);
    }

    void onShellMessage(HWND w, WPARAM wp, LPARAM lp) {
        // With the newer message format the event is in the low word of lParam and the anchor in
        // wParam; with the older one lParam is the mouse message itself. The newer format still
        // sends the mouse messages besides its own events, so each format answers only its own
        // events: answering both would open the menu twice (the second inside the first's loop)
        // or the page twice.
        const UINT event = version4_ ? LOWORD(lp) : static_cast<UINT>(lp);
        const bool menu = version4_ ? event == WM_CONTEXTMENU : event == WM_RBUTTONUP;
        const bool click =
            version4_ ? event == NIN_SELECT || event == NIN_KEYSELECT : event == WM_LBUTTONUP;
        if (menu) {
            // Opened once this message is answered: the shell may have sent it and wait for the
            // answer, and a menu shown meanwhile would keep the shell waiting.
            const POINT at = version4_ ? POINT{GET_X_LPARAM(wp), GET_Y_LPARAM(wp)} : cursor();
            ::PostMessageW(w, kShowMenu, static_cast<WPARAM>(at.x), static_cast<LPARAM>(at.y));
        } else if (click) {
            pick(kTrayClick);
        } else if (event == NIN_BALLOONUSERCLICK) {
            int id = 0;
            {
                std::lock_guard lock(mu_);
                id = shownNoticeClick_;
            }
            pick(id);
        }
    }

    static POINT cursor() {
        POINT p{};
        ::GetCursorPos(&p);
        return p;
    }

    void showMenu(HWND w, POINT at) {
        std::vector<TrayMenuItem> items;
        {
            std::lock_guard lock(mu_);
            items = view_.menu;
        }
        HMENU menu = ::CreatePopupMenu();
        if (menu == nullptr) return;
        for (const TrayMenuItem& item : items) {
            if (item.id == 0) {
                ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
                continue;
            }
            UINT flags = MF_STRING;
            if (!item.enabled) flags |= MF_GRAYED;
            if (item.checked) flags |= MF_CHECKED;
            ::AppendMenuW(menu, flags, static_cast<UINT_PTR>(item.id), widen(item.label).c_str());
            if (item.isDefault) ::SetMenuDefaultItem(menu, static_cast<UINT>(item.id), FALSE);
        }
        // The menu closes when the user clicks elsewhere only if its owner is in front.
        ::SetForegroundWindow(w);
        ::TrackPopupMenuEx(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, w, nullptr);
        ::PostMessageW(w, WM_NULL, 0, 0);
        ::DestroyMenu(menu);
    }

    NOTIFYICONDATAW base(HWND w) const {
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof(nid);
        nid.hWnd = w;
        nid.uID = kIconId;
        return nid;
    }

    // Brings the icon in line with the last view and shows waiting notices; adds the icon when
    // it is not there yet.
    void refresh(HWND w) {
        TrayView view;
        bool changed = false;
        std::vector<TrayNotice> notices;
        {
            std::lock_guard lock(mu_);
            view = view_;
            changed = std::exchange(viewChanged_, false);
        }
        NOTIFYICONDATAW nid = base(w);
        nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
        nid.uCallbackMessage = kCallback;
        nid.hIcon = icons_[static_cast<int>(view.picture)];
        copyText(nid.szTip, view.tooltip);
        if (!added_) {
            // "TaskbarCreated" also comes when the taskbar is only redrawn (a change of scale,
            // say), with the icon still there: it is then brought up to date instead.
            if (!::Shell_NotifyIconW(NIM_ADD, &nid) && !::Shell_NotifyIconW(NIM_MODIFY, &nid)) {
                ::SetWindowTextW(w, L"");
                ::SetTimer(w, kRetryTimer, kRetryMs, nullptr);
                return;
            }
            added_ = true;
            ::KillTimer(w, kRetryTimer);
            nid.uVersion = NOTIFYICON_VERSION_4;
            // A shell that refuses the newer format speaks the older one.
            version4_ = ::Shell_NotifyIconW(NIM_SETVERSION, &nid) != FALSE;
        } else if (changed && !::Shell_NotifyIconW(NIM_MODIFY, &nid)) {
            // The shell lost the icon without telling: add it again on the next try.
            added_ = false;
            ::SetTimer(w, kRetryTimer, kRetryMs, nullptr);
            return;
        }
        wchar_t tip[128];
        copyText(tip, view.tooltip);
        ::SetWindowTextW(w, tip);
        {
            std::lock_guard lock(mu_);
            notices.swap(notices_);
        }
        for (const TrayNotice& n : notices) showNotice(w, n);
    }

    void showNotice(HWND w, const TrayNotice& n) {
        NOTIFYICONDATAW nid = base(w);
        nid.uFlags = NIF_INFO;
        copyText(nid.szInfoTitle, n.title);
        copyText(nid.szInfo, n.text);
        nid.dwInfoFlags = n.warning ? NIIF_WARNING : NIIF_INFO;
        if (!::Shell_NotifyIconW(NIM_MODIFY, &nid)) return;
        {
            std::lock_guard lock(mu_);
            shownNoticeClick_ = n.clickId;
        }
        if (noticeText_ != nullptr)
            ::SetWindowTextW(noticeText_, widen(n.title + "\n" + n.text).c_str());
    }

    void removeIcon(HWND w) {
        if (!added_) return;
        NOTIFYICONDATAW nid = base(w);
        ::Shell_NotifyIconW(NIM_DELETE, &nid);
        added_ = false;
    }

    std::function<void(int)> picked_;
    std::thread thread_;
    // The window's thread alone uses these.
    UINT taskbarCreated_ = 0;
    bool added_ = false;
    bool version4_ = false;
    HICON icons_[3] = {nullptr, nullptr, nullptr};
    HWND noticeText_ = nullptr;

    std::mutex mu_;
    std::condition_variable ready_;
    bool started_ = false;
    HWND window_ = nullptr;
    TrayView view_;
    bool viewChanged_ = false;
    std::vector<TrayNotice> notices_;
    int shownNoticeClick_ = 0;
};

}  // namespace

std::unique_ptr<TrayIcon> startTray(std::function<void(int)> picked) {
    auto tray = std::make_unique<WindowsTray>(std::move(picked));
    if (!tray->running()) return nullptr;
    return tray;
}

}  // namespace tarn::platform
