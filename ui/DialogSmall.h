// The small dialogs: node picker, action-log viewer, first-run cautions,
// traffic panel, about box, the select-all edit, and the batch-add dialog
// that uses it. UI thread only.
#pragma once

#include <string>
#include <vector>

#include "ui/NodeTestLayout.h"
#include "ui/SmallDialogTexts.h"
#include "ui/TestingCurrentNodeDlg.h"
#include "ui/controls/HyperLink.h"
#include "ui/controls/SkinEdit.h"
#include "ui/platform/ListControls.h"
#include "ui/skin/SkinDialog.h"

class CNodeInfo;

class CDialogSelectProxy : public CSkinDialog {
public:
    explicit CDialogSelectProxy(CWnd* parent);
    BOOL OnInitDialog() override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    bool OnCtlColor(COLORREF* brush) override;
    void OnOK() override {}
    void FillList();
    CNodeInfo* GetSelectedNode() const { return selected_; }

private:
    void Choose();
    CListCtrl list_;
    CNodeInfo* selected_ = nullptr;
};

class CDialogShowLogs : public CSkinDialog {
public:
    CDialogShowLogs(const std::vector<std::wstring>& lines, CWnd* parent);
    BOOL OnInitDialog() override;

private:
    const std::vector<std::wstring>& lines_;
    CAutoRichEditCtrl log_;
};

class CDialogCautions : public CSkinDialog {
public:
    explicit CDialogCautions(std::wstring text);
    BOOL OnInitDialog() override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    bool OnCtlColor(COLORREF* brush) override;
    void OnOK() override {}
    void OnCancel() override {}

private:
    std::wstring text_;
    CRichEditCtrl edit_;
};
// 1 when the user pressed "Accept".
int ShowCautions();

class CDialogTraffic : public CDialog {
public:
    explicit CDialogTraffic(CWnd* parent);
    BOOL OnInitDialog() override;
    void OnTimer(UINT id) override;
    bool OnEraseBkgnd(CDC& dc) override;
    // One tick of timer 3526; true when the panel was redrawn.
    bool Tick(bool connected);
    const TrafficValues& Values() const { return values_; }
    int Repaints() const { return repaints_; }

private:
    void PaintPanel(CDC& dc, const CRect& client);
    TrafficValues values_;
    int repaints_ = 0;
};

// The batch-add dialog's link text: multi-line, Ctrl+A and a double click
// select all of it.
class CEditEx : public CRichEditCtrl {
public:
    void PreSubclassWindow() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    // What a key-down does before translation; true when consumed.
    bool PreTranslateKey(unsigned virtualKey, bool ctrl, bool shift);
};

class CDialogBatchAddFromLink : public CSkinDialog {
public:
    explicit CDialogBatchAddFromLink(CWnd* parent);
    BOOL OnInitDialog() override;
    bool OnCtlColor(COLORREF* brush) override;
    void OnOK() override;
    int GetAddedCount() const { return addedCount_; }

private:
    CEditEx edit_;
    int addedCount_ = 0;
};

class CAboutDlg : public CSkinDialog {
public:
    CAboutDlg();
    BOOL OnInitDialog() override;
    bool OnCtlColor(COLORREF* brush) override;

private:
    // Home page, the two social pages, the chat group and the chat channel.
    CHyperLink links_[5];
};
