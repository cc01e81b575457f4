// Background jobs of the windows: a name lookup, a geolocation query, a
// node test. A job takes copies of its input and reports only by posting to
// a window handle (a post to a window that is gone is dropped), so the
// window may close while its job runs and no job touches a window object.
// Results that do not fit a message go through a slot the job and the
// window share (std::shared_ptr), which outlives whichever ends first.
//
// Every job runs on its own std::thread. Threads are joined, never killed:
// finished ones whenever a job starts, the rest by JoinAllJobs (the tests'
// end) or JoinAllJobsWithin (the program's exit, which must not wait out a
// job stuck in name resolution). Any thread may start a job.
#pragma once

#include <functional>

namespace uilayer {

void RunJob(std::function<void()> job);
// Waits for every job started so far.
void JoinAllJobs();
// Waits at most `limitMs` for every job started so far and joins those that
// returned; the others are detached and false is returned: the process
// must then end without running static destructors (which those jobs may
// still use), e.g. with _exit.
bool JoinAllJobsWithin(int limitMs);
// Jobs not yet returned.
int RunningJobs();

}  // namespace uilayer
