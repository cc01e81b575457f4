// larkmoor-ui-gallery: one skinned dialog showing every control of the
// user interface in its states, drawn from the skin beside the program.
// Prints "ready" once the window is up and runs until it is closed (or
// until the process is asked to end). For the screenshot test and for
// looking at the skin.
#include <QTimer>
#include <csignal>
#include <cstdio>
#include "platform/desktop/AuthorityCopy.h"
#include "platform/desktop/RootProgramOpening.h"
#include "platform/files/RunFolder.h"
#include "platform/text/TerminalText.h"

#include "GalleryUsage.h"
#include "foundation/Settings.h"
#include "tools/common/ArgumentAnswers.h"
#include "ui/DialogMirelockBase.h"
#include "ui/controls/BmpButton.h"
#include "ui/controls/ButtonST.h"
#include "ui/controls/PictureEx.h"
#include "ui/controls/SkinButton.h"
#include "ui/controls/SkinCheckBox.h"
#include "ui/controls/SkinEdit.h"
#include "ui/controls/VornMenu.h"
#include "ui/platform/WinApp.h"
#include "ui/skin/SkinResources.h"

namespace {

// Each item gives class, text, id, x, y, width, height and style, and OnInitDialog attaches a
// skinned control to each id. Items with empty text (1010, 1011, 1041-1043, 1051) get their
// content from code. The last edit spans the full width of 320 and ends at y 226, the template's
// height.
const DialogTemplate kGallery = {
    WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
    320,
    226,
    L"Larkmoor",
    {
        {L"STATIC", L"Buttons", 1000, 8, 6, 100, 10, 0},
        {L"BUTTON", L"Connect", 1001, 8, 18, 60, 16, BS_PUSHBUTTON},
        {L"BUTTON", L"Disabled", 1002, 74, 18, 60, 16, BS_PUSHBUTTON | WS_DISABLED},
        {L"BUTTON", L"", 1010, 142, 16, 22, 20, BS_PUSHBUTTON},
        {L"BUTTON", L"", 1011, 168, 16, 22, 20, BS_PUSHBUTTON},
        {L"BUTTON", L"Add node", 1012, 198, 16, 56, 20, BS_PUSHBUTTON},
        {L"BUTTON", L"Delete", 1013, 258, 16, 54, 20, BS_PUSHBUTTON | WS_DISABLED},
        {L"STATIC", L"Check boxes", 1020, 8, 42, 100, 10, 0},
        {L"BUTTON", L"Remember password", 1021, 8, 54, 90, 12, BS_AUTOCHECKBOX},
        {L"BUTTON", L"Log in automatically", 1022, 102, 54, 90, 12, BS_AUTOCHECKBOX},
        {L"BUTTON", L"Not available", 1023, 196, 54, 80, 12, BS_AUTOCHECKBOX | WS_DISABLED},
        {L"STATIC", L"Edit boxes", 1030, 8, 72, 100, 10, 0},
        {L"EDIT", L"user@example.com", 1031, 8, 84, 96, 14, 0},
        {L"EDIT", L"secret", 1032, 110, 84, 96, 14, ES_PASSWORD},
        {L"EDIT", L"Read only", 1033, 212, 84, 96, 14, ES_READONLY},
        {L"STATIC", L"Pictures and animations", 1040, 8, 104, 120, 10, 0},
        {L"STATIC", L"", 1041, 8, 116, 43, 40, 0},
        {L"STATIC", L"", 1042, 58, 116, 43, 40, 0},
        {L"STATIC", L"", 1043, 8, 164, 107, 15, 0},
        {L"STATIC", L"Menu", 1050, 206, 104, 60, 10, 0},
        {L"STATIC", L"", 1051, 206, 116, 106, 90, 0},
        {L"STATIC", L"\u4e2d\u6587\u6587\u5b57 / text in several scripts", 1060, 8, 186, 190, 10, 0},
        {L"EDIT", L"", 1071, 0, 212, 320, 14, ES_READONLY},
    },
};

// A plain static whose painting is replaced by the held menu's preview, so the menu can be seen
// without opening it as a popup.
class CMenuPreview : public CStatic {
public:
    VornMenu menu;
    bool OnPaint(CDC& dc) override {
        menu.DrawPreview(dc, 1);
        return true;
    }
};

class CGalleryDialog : public CDialogMirelockBase {
public:
    CGalleryDialog() : CDialogMirelockBase(&kGallery, nullptr) {}

    // The base's OnInitDialog runs first so the template's items exist before SubclassDlgItem
    // attaches the skinned classes to them. Each control is subclassed before it is configured.
    BOOL OnInitDialog() override {
        CDialogMirelockBase::OnInitDialog();
        SetTitleCentered(0);
        SetWindowText(L"Larkmoor - controls");
        SubclassDlgItem(1001, &connect_);
        SubclassDlgItem(1002, &disabled_);
        SubclassDlgItem(1010, &bmp1_);
        SubclassDlgItem(1011, &bmp2_);
        bmp1_.SetBitmap(235, false);
        bmp2_.SetBitmap(238, false);
        SubclassDlgItem(1012, &add_);
        add_.SetIconsFromResources(149, 149, 150);
        add_.SetHoverCursor(true);
        SubclassDlgItem(1013, &remove_);
        // The template disables item 1013. Its third icon argument is CButtonST::kGreyCopy, where
        // add_ passes resource 150.
        remove_.SetIconsFromResources(159, 159, CButtonST::kGreyCopy);
        SubclassDlgItem(1021, &remember_);
        SubclassDlgItem(1022, &autoLogin_);
        SubclassDlgItem(1023, &unavailable_);
        // The three boxes show the checked, unchecked, and checked-but-disabled states.
        remember_.SetCheck(1);
        unavailable_.SetCheck(1);
        SubclassDlgItem(1031, &user_);
        SubclassDlgItem(1032, &password_);
        SubclassDlgItem(1033, &readOnly_);
        SubclassDlgItem(1041, &still_);
        // The two scaled pictures are forced to 64 x 64 only when their load succeeds.
        ShowScaled(still_, [this] { return still_.LoadFromBitmapResource(137, false); });
        SubclassDlgItem(1042, &spinner_);
        ShowScaled(spinner_, [this] { return spinner_.LoadFromResource("GIF", 146, false); });
        SubclassDlgItem(1043, &busy_);
        // The busy picture is not passed through ShowScaled, so it keeps the size its load gives
        // it.
        busy_.LoadFromResource("GIF", 225, true);
        SubclassDlgItem(1051, &menu_);
        // The popup menu must exist before items are appended. The entry with empty text, id 0 and
        // last argument -1 is placed between the other items.
        menu_.menu.CreatePopupMenu();
        menu_.menu.AppendItem(L"Settings", 0, 2001, 153, 0);
        menu_.menu.AppendItem(L"Show window\tCtrl+W", 0, 2002, 153, 2);
        menu_.menu.AppendItem(L"", 0, 0, 0, -1);
        menu_.menu.AppendItem(L"Logs", MF_GRAYED, 2003, 153, 3);
        menu_.menu.AppendItem(L"Exit", 0, 2004, 153, 4);
        SetStatusTextUtf8("Ready!");
        return TRUE;
    }

private:
    // A load takes the picture's own size; the gallery shows it at 64 x 64.
    template <class Load>
    static void ShowScaled(CPictureEx& picture, Load load) {
        // On a failed load the picture keeps its template size and never starts drawing.
        if (!load()) return;
        picture.SetWindowPos(0, 0, 64, 64, SWP_NOMOVE);
        picture.SetPaintRect(CRect(0, 0, 64, 64));
        picture.StartDrawing();
    }

    CSkinButton connect_, disabled_;
    CBmpButton bmp1_, bmp2_;
    CButtonST add_, remove_;
    CSkinCheckBox remember_, autoLogin_, unavailable_;
    CSkinEdit user_, password_, readOnly_;
    CPictureEx still_, spinner_, busy_;
    CMenuPreview menu_;
};

// This is the only state the SIGTERM handler writes; volatile std::sig_atomic_t is the type a
// handler may write under the language rules. The stop timer reads it.
volatile std::sig_atomic_t g_stop = 0;

}  // namespace

// Run as root by the tests: the same rule for what root takes from a
// user's environment and display.
LARKMOOR_ROOT_ENVIRONMENT_BEFORE_LIBRARIES

int main(int argc, char** argv) {
    // This is called before the help check, so help output also runs after the root environment is
    // settled.
    platform::OpenRootProgram(platform::DisplayUse::kWindows);
    if (AsksForHelp(argc, argv)) return PrintHelp(kGallerySynopsis, kGalleryDetails);
    platform::UseAuthorityCopy();
    platform::UseRootsRuntimeFolder();
    // An overwrite flag of 0 keeps any QT_QPA_PLATFORM already set.
    setenv("QT_QPA_PLATFORM", "xcb", 0);
    CWinApp app;
    app.InitApplicationObject(argc, argv);
    // The handler only sets the flag. Ending the dialog is left to the stop timer on the event
    // loop.
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    SetAppFolder(GetAppFolder());
    // The skins are read from the program's own folder, and "default" is loaded before any control
    // is created.
    std::wstring skins = GetAppFolder() + L"/skins";
    SkinSetRoot(skins.c_str());
    SkinLoad(L"default");
    // The draw mode is set before the dialog and its menu preview exist.
    VornMenu::SetDrawMode(1);
    CGalleryDialog dialog;
    // Both timers are started before DoModal. A QTimer fires only from a running event loop, so
    // "ready" appears at least 300 ms into the modal loop, not before the window exists.
    QTimer ready;
    ready.setSingleShot(true);
    QObject::connect(&ready, &QTimer::timeout, [] {
        platform::PrintTerminalLine(stdout, "ready");
        std::fflush(stdout);
    });
    ready.start(300);
    QTimer stop;
    // The flag is polled every 50 ms. After SIGTERM the dialog therefore ends within about one
    // period, and DoModal returns.
    QObject::connect(&stop, &QTimer::timeout, [&dialog] {
        if (g_stop) dialog.EndDialog(IDCANCEL);
    });
    stop.start(50);
    // The dialog's result is ignored: closing the window and SIGTERM both end with status 0.
    dialog.DoModal();
    return 0;
}
