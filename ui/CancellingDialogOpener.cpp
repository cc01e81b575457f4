/*
 * Gives an IDialogOpener in which every dialog does nothing. Node dialogs return an empty result,
 * batch add counts 0, and subscriptions answer false, while ShowCautions alone answers true. Each
 * MakeCancellingDialogOpener call returns a new instance.
 */
#include "ui/CancellingDialogOpener.h"

namespace {

class CCancellingDialogOpener : public IDialogOpener {
public:
    NodeDialogResult AddSocksNode(CWnd*) override { return {}; }
    NodeDialogResult AddSSRNode(CWnd*) override { return {}; }
    NodeDialogResult EditNode(CWnd*, CNodeInfo*) override { return {}; }
    int BatchAddFromLinks(CWnd*) override { return 0; }
    void Settings(CWnd*) override {}
    void AdditionalRoutes(CWnd*) override {}
    void Events(CWnd*) override {}
    bool SSRSubscriptions(CWnd*) override { return false; }
    void ShowLogs(CWnd*, const std::vector<std::wstring>&) override {}
    bool ShowCautions() override { return true; }
    void About() override {}
};

}  // namespace

std::unique_ptr<IDialogOpener> MakeCancellingDialogOpener() {
    return std::make_unique<CCancellingDialogOpener>();
}
