// User and group ids for the accounts that tests create (useradd, groupadd, lines added to a
// private /etc/passwd or /etc/group).
//
//   const int kAlice = testing::free_id();
//   must_run({"/usr/sbin/useradd", "-M", "-u", std::to_string(kAlice), ..., "alice"});
//   EXPECT_EQ(out, fmt::format("uid={}\n", kAlice));
//
// A machine may host accounts of its own (the standalone run makes them from uid 1001 up), so
// tests take no fixed numbers: each id comes from a range kept for tests, is free both as a uid
// and as a gid in the machine's user and group databases, and is handed out once: never twice in
// a process, nor to two test programs running at the same time (a lock file under /tmp, held
// until the process ends).
#pragma once

namespace quillmar::testing {

inline constexpr int kFirstTestID = 4300;
inline constexpr int kLastTestID = 4999;

// The next id of [kFirstTestID, kLastTestID] that no user and no group of this machine has and
// that is not handed out already. Ends the process with a message when none is left.
int free_id();

}  // namespace quillmar::testing
