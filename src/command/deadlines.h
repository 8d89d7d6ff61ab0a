#pragma once

#include <string>
#include <vector>

#include "common/duration.h"
#include "common/error.h"

namespace vlbodvar::command {

// The program a run actually starts: the name itself, or for "sudo" the first argument after
// sudo's own options.
std::string EffectiveProgram(const std::string& name, const std::vector<std::string>& arguments);

// How long a run of this program may take unless the caller says otherwise. All defaults live
// here:
//  - service control (systemctl, svc): 2 minutes; a unit that takes longer is stuck;
//  - package operations and other long jobs (apt-get, apt, dpkg, vl-installsigned, the
//    self-upgrade script): 60 minutes, as downloads on a slow uplink are slow;
//  - the backup tool: 2 hours, as it moves all of the hub's data over that uplink;
//  - anything else (status queries, readers, small tools): 10 minutes, long enough for a
//    loaded hub and short enough that a hung tool does not hold its caller for good.
common::Duration DefaultDeadline(const std::string& name,
                                 const std::vector<std::string>& arguments);

// How long a run that a stop of the program may cut short still gets once the stop comes: 3 s,
// then the runner's 5 s of grace before the kill, which keeps the whole inside the 10 s that the
// task manager waits for its tasks to end.
common::Duration StopAllowance();

// The failure of a run of `program` that a stop of the program cut short: "\"<program>\" was
// ended by a stop of the program". A stop that comes while the run is still being prepared
// ends that work with the same failure.
common::Error EndedByStop(const std::string& program);

// How much longer than the work it was given a helper program this process talks to over pipes
// may take to answer (its own start included), and how long it gets to end by itself once its
// input is closed: 1 s, then its group is ended.
common::Duration HelperAllowance();

}  // namespace vlbodvar::command
