/*
 * Implements IDialogOpener by building each dialog on the stack, running it modally and returning
 * only the ok state, the activate check, the node id, a count or a changed flag. RunNodeDialog
 * gathers these three values for both add and edit dialogs.
 */
#include "ui/DialogOpener.h"

#include "node/NodeInfo.h"
#include "ui/DialogAddNode.h"
#include "ui/DialogRoutesEvents.h"
#include "ui/DialogSettings.h"
#include "ui/DialogSmall.h"
#include "ui/DialogSubscriptions.h"

namespace {

template <class Dialog>
NodeDialogResult RunNodeDialog(Dialog& dlg) {
    NodeDialogResult r;
    // The activate check and the node id are read even when the dialog was cancelled; callers look
    // at ok first.
    r.ok = dlg.DoModal() == IDOK;
    r.activate = dlg.IsActivateChecked() != 0;
    r.nodeId = dlg.GetResultNodeId();
    return r;
}

class CDialogOpener : public IDialogOpener {
public:
    NodeDialogResult AddSocksNode(CWnd* parent) override {
        CDialogAddNewSOCKSProxy dlg(0, parent);
        return RunNodeDialog(dlg);
    }
    NodeDialogResult AddSSRNode(CWnd* parent) override {
        CDialogAddNewSSRProxy dlg(0, parent);
        return RunNodeDialog(dlg);
    }
    NodeDialogResult EditNode(CWnd* parent, CNodeInfo* node) override {
        // A null node gives the default result: not ok, nodeId -1.
        if (!node) return {};
        // Type 6 nodes open the SS/SSR dialog and every other type opens the SOCKS one; both edit
        // paths pass 1 and hand over the node before running.
        if (node->GetSettings().type == 6) {
            CDialogAddNewSSRProxy dlg(1, parent);
            dlg.SetEditNode(node);
            return RunNodeDialog(dlg);
        }
        CDialogAddNewSOCKSProxy dlg(1, parent);
        dlg.SetEditNode(node);
        return RunNodeDialog(dlg);
    }
    int BatchAddFromLinks(CWnd* parent) override {
        CDialogBatchAddFromLink dlg(parent);
        // The count is reported only when the dialog ends with OK, so a cancelled batch gives 0
        // even if rows were parsed.
        return dlg.DoModal() == IDOK ? dlg.GetAddedCount() : 0;
    }
    void Settings(CWnd* parent) override {
        CDialogSettings dlg(parent);
        dlg.DoModal();
    }
    void AdditionalRoutes(CWnd* parent) override {
        CDialogAdditionalRouteMgr dlg(parent);
        dlg.DoModal();
    }
    void Events(CWnd* parent) override {
        CDialogEventsMgr dlg(parent);
        dlg.DoModal();
    }
    bool SSRSubscriptions(CWnd*) override {
        // The parent argument is ignored: the subscriptions dialog runs without a parent.
        CDialogSSRSubscriptions dlg(nullptr);
        dlg.DoModal();
        return dlg.IsChanged() != 0;
    }
    void ShowLogs(CWnd* parent, const std::vector<std::wstring>& lines) override {
        CDialogShowLogs dlg(lines, parent);
        dlg.DoModal();
    }
    // Accepted only when the shared cautions box returns 1.
    bool ShowCautions() override { return ::ShowCautions() == 1; }
    void About() override {
        CAboutDlg dlg;
        dlg.DoModal();
    }
};

}  // namespace

std::unique_ptr<IDialogOpener> MakeDialogOpener() { return std::make_unique<CDialogOpener>(); }
