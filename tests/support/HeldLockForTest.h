#pragma once

#include <Poco/MongoDB/Document.h>

#include <string>
#include <vector>

#include "datamodel/HeldStudyLock.h"

namespace Testing
{

// A study's lock as the data model's commit points ask for it, without the lease a service
// instance takes: its token is set by the test (as a taking of the lease would), and so is
// whether its holder knows the lease lost.
struct HeldLockForTest final : DataModel::Cfg::HeldStudyLock
{
    explicit HeldLockForTest(const std::string& database, Poco::Int64 epoch = 1,
                             const std::string& holder = "test-holder")
        : HeldStudyLock(database)
    {
        setToken(epoch, holder);
    }

    void confirmHeld() const override
    {
        if (knownLost)
            throw lost();
    }
    StudyBusyException lost() const override
    {
        return StudyBusyException("the lease of '" + lockedDatabase() + "' was lost");
    }

    bool knownLost = false;
};

// The document's text without the study document's fence fields: the lock's bookkeeping, which
// every taking of the lock raises, left out where a test shows that nothing of a study changed.
inline std::string withoutFence(const Poco::MongoDB::Document& document)
{
    std::vector<std::string> names;
    document.elementNames(names);
    Poco::MongoDB::Document shown;
    for (const std::string& name : names)
        if (name != DataModel::Cfg::HeldStudyLock::fenceEpochField &&
            name != DataModel::Cfg::HeldStudyLock::fenceHolderField)
            shown.addElement(document.get(name));
    return shown.toString();
}

}  // namespace Testing
