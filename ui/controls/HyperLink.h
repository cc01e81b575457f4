// CHyperLink: a static text that behaves as a web link: link, visited,
// active (focused) and hover colours, a hand cursor, a tooltip with the
// address, Space to follow it. Following it sends the notify message to
// the notify window when one is set; otherwise the address opens in the
// desktop user's browser (foundation/OpenUrl.h: http and https only, never
// as root). A refused open shows "Can not open link:" and leaves the link
// unvisited. UI thread only.
#pragma once

#include <functional>
#include <string>

#include "ui/platform/Controls.h"

class CHyperLink : public CStatic {
public:
    enum : DWORD {
        StyleUnderline = 1,
        StyleUseHover = 2,
        StyleAutoSize = 4,
        StyleDownClick = 8,
        StyleGetFocusOnClick = 16,
        StyleNoHandCursor = 32,
        StyleNoActiveColour = 64,
        StyleItalic = 128,
    };

    CHyperLink();

    void PreSubclassWindow() override;
    void SetURL(const std::wstring& url, const std::wstring& tip = L"");
    const std::wstring& GetURL() const { return url_; }
    void SetLinkText(const std::wstring& text);
    void SetColours(COLORREF link, COLORREF active, COLORREF visited, COLORREF hover = COLORREF(-1));
    void SetBackgroundColour(COLORREF colour);
    void SetNotify(HWND window, UINT message);
    void FollowLink();
    // True when the address was handed to the browser.
    static bool GotoURL(const std::wstring& url);
    // The opener GotoURL uses (tests record; null: OpenUrl).
    static void SetOpener(std::function<bool(const std::string&)> opener);

    bool OnPaint(CDC& dc) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    bool IsVisited() const { return visited_; }
    bool IsHovering() const { return hovering_; }
    // The colour the text is drawn in now.
    COLORREF CurrentTextColour() const;

private:
    void SizeToText();

    DWORD linkStyle_ = StyleUseHover | StyleAutoSize | StyleGetFocusOnClick;
    COLORREF link_ = RGB(0, 0, 255);
    COLORREF active_ = RGB(0, 128, 128);
    COLORREF visited_colour_ = RGB(128, 0, 128);
    COLORREF hover_ = RGB(255, 0, 0);
    COLORREF background_;
    bool hovering_ = false;
    bool active_state_ = false;
    bool visited_ = false;
    std::wstring url_;
    HWND notifyWindow_ = 0;
    UINT notifyMessage_ = 0;
};
