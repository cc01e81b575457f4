// The dialog opener the program uses until the dialogs themselves are in
// it: every dialog answers Cancel (nothing added, changed or shown), the
// cautions are accepted. UI thread only.
#pragma once

#include <memory>

#include "ui/DialogOpener.h"

std::unique_ptr<IDialogOpener> MakeCancellingDialogOpener();
