// A borderless popup window: no window-manager frame or title bar, and a
// mouse press in any other window of the program hides it (through the
// window's ShowWindow, so its owner sees the hide). A press while a modal
// box raised over the popup is open leaves it, so a message about the
// popup's input does not take the popup away.
#pragma once

class CWnd;

void MakeBorderlessPopup(CWnd* popup, CWnd* owner);
