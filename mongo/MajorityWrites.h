#pragma once

namespace Mongo
{

// A scope in which every write of this thread's PooledClients asks for write concern majority,
// whatever the URI's default: for the writes that must not be rolled back after they were
// acknowledged (a study's lease, and the writes made under it, its commit points among them).
// On a replica set a write acknowledged by the primary alone is undone when it steps down
// before a majority has it; MongoDB's default is w:1 before 5.0 and on sets with an arbiter. A
// standalone server treats majority as its own acknowledgement.
//
// A scope is made and destroyed on one thread; scopes nest.
class MajorityWrites
{
public:
    MajorityWrites();
    ~MajorityWrites();

    MajorityWrites(const MajorityWrites&) = delete;
    MajorityWrites& operator=(const MajorityWrites&) = delete;

    // Whether a scope is open on this thread.
    static bool active();
};

}  // namespace Mongo
