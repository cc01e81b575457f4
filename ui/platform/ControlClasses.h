// Control classes that dialog templates may name besides L"BUTTON",
// L"EDIT" and L"STATIC": each registered class makes its control for an
// item of the template. UI thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ui/platform/Wnd.h"

class CDialog;
using ControlFactory = std::function<std::unique_ptr<CWnd>(DWORD style, const CRect& r, CDialog* dialog,
                                                           int id, const wchar_t* text)>;
void RegisterControlClass(const std::wstring& cls, ControlFactory factory);
// Null when the class is not registered.
const ControlFactory* FindControlClass(const std::wstring& cls);
