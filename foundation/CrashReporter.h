#pragma once
// Crash reporter: when a fault reaches the top of any thread, two files go
// into the `log` folder beside the executable:
//   ERRORLOG-<stem>.LOG  a UTF-16LE text report (exception, system,
//                        registers, code bytes, stack, loaded modules)
//   Dump-<stem>.dmp      the raw crash state (see below)
// with stem "V<version>-T<yyyymmdd>-<hhmmss>-P<pid>-T<thread id>", both mode
// 0600. Then the process ends with the signal's default action.
//
// The report is written on the crashing thread from static buffers with
// system calls only (async-signal-safe); everything it needs from the
// system (paths, user, kernel, time zone) is gathered at installation. It
// fires once per process: a later crash on another thread writes nothing.
// The `log` folder is not created here (start-up creates it, mode 0700).
//
// Dump file layout, little-endian: "LKDUMP1\0", u32 signal, u32 code, u32
// thread id, u32 size of siginfo, the siginfo bytes, u32 size of the
// context, the ucontext_t bytes, u32 length + text of /proc/self/maps,
// u64 stack address, u32 length + the stack bytes from the stack pointer up.

#include <cstddef>
#include <cstdint>

#include "platform/process/CrashSignals.h"

// Installs the handlers; the first step of start-up.
void InstallCrashHandler();

// Writes the report and the dump for `info`; 1 (EXCEPTION_EXECUTE_HANDLER)
// on the first call, 0 (EXCEPTION_CONTINUE_SEARCH) without writing on any
// later one.
int UnhandledExceptionReport(const platform::CrashInfo& info);

// The product version for file names and reports (the executable carries no
// version resource here); the build's version until set. Call before
// installing.
void SetCrashReportVersion(const char* version);
// Replaces the folder whose `log` subfolder receives the files (default:
// the executable's folder). Call before installing.
void SetCrashReportFolder(const char* folder);

// The product version text of `path` cut to length - 1 characters, or
// "Unknown": only the running executable has one, once set above.
wchar_t* GetProductVersionText(const wchar_t* path, wchar_t* buffer, size_t length);

// The exception's name as the report prints it ("an Access Violation", ...;
// "an Unknown exception type" for other codes).
const char* ExceptionName(uint32_t code);
