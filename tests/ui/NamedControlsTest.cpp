// The dialogs use the skinned and owner-drawn controls their windows are
// made of, not plain system ones: each control is read back by its class
// and by the pixels it draws.
#include <gtest/gtest.h>

#include <QApplication>
#include <functional>
#include <memory>
#include <vector>

#include "ProgramFolderTest.h"
#include "UiTestSupport.h"
#include "ui/DialogAddNode.h"
#include "ui/DialogRoutesEvents.h"
#include "ui/DialogSettings.h"
#include "ui/DialogSubscriptions.h"
#include "ui/controls/SkinButton.h"
#include "ui/platform/ModalDriver.h"
#include "ui/skin/SkinResources.h"

namespace {

bool NoNames(const char*, in_addr*) { return false; }

class NamedControlsTest : public ProgramFolderTest {
protected:
    NamedControlsTest() : ProgramFolderTest(NoNames) {}
};

// The button is a CSkinButton and paints the skin's bitmap row of its state
// (normal, or disabled) at its left edge, above the text.
void ExpectSkinButton(CDialog& d, int id) {
    SCOPED_TRACE("button " + std::to_string(id));
    auto* button = dynamic_cast<CSkinButton*>(d.GetDlgItem(id));
    ASSERT_TRUE(button) << "a plain button";
    QApplication::processEvents();
    QImage img = button->Grab().convertToFormat(QImage::Format_RGB32);
    const SkinButtonSection& b = g_skin().button;
    int y = img.height() / 2 - 5;
    int row = button->IsWindowEnabled() ? 0 : 3;
    QRgb skin = Px(b.bitmap, 3, row * b.stateHeight + (2 * y + 1) * b.stateHeight / (2 * img.height()));
    EXPECT_EQ(Px(img, 3, y), skin);
}

struct ButtonCase {
    const char* name;
    std::function<std::unique_ptr<CDialog>()> make;
    std::vector<int> ids;
};

TEST_F(NamedControlsTest, DialogButtonsAreSkinButtons) {
    SetCursorOverride(true, CPoint(-500, -500));
    const std::vector<ButtonCase> cases = {
        {"ss/ssr node", [] { return std::make_unique<CDialogAddNewSSRProxy>(0, nullptr); }, {IDOK}},
        {"socks node", [] { return std::make_unique<CDialogAddNewSOCKSProxy>(0, nullptr); }, {IDOK}},
        {"settings", [] { return std::make_unique<CDialogSettings>(nullptr); }, {IDOK}},
        {"routes", [] { return std::make_unique<CDialogAdditionalRouteMgr>(nullptr); }, {1060, 1058}},
        {"events", [] { return std::make_unique<CDialogEventsMgr>(nullptr); }, {1192, 1058}},
        {"subscriptions",
         [] { return std::make_unique<CDialogSSRSubscriptions>(nullptr); },
         {1177, 1178, 1175, 1059, 1058}},
        {"edit subscription",
         [] {
             return std::make_unique<CDialogEditSSRSubscription>(L"http://s.example/a", L"G", 1, L"",
                                                                 "10.0.0.1", 1080, nullptr);
         },
         {IDOK, 1177, 1178}},
    };
    for (const ButtonCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CDialog> dlg = c.make();
        RunModalScript(*dlg, [&](CDialog& d) {
            for (int id : c.ids) ExpectSkinButton(d, id);
            d.EndDialog(IDCANCEL);
        });
    }
    // The link popup of the SS/SSR dialog: OK and Cancel.
    CDialogAddNewSSRProxy ssr(0, nullptr);
    RunModalScript(ssr, [&](CDialog& d) {
        ClickItem(d, 1017);
        CDialogAddFromLink* popup = ssr.GetLinkPopup();
        ASSERT_TRUE(popup->IsWindowVisible());
        ExpectSkinButton(*popup, IDOK);
        ExpectSkinButton(*popup, IDCANCEL);
        d.EndDialog(IDCANCEL);
    });
    SetCursorOverride(false);
}

}  // namespace
