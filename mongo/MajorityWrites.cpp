/*
 * Counts the scopes open on each thread, so an inner scope's end leaves outer ones active.
 */
#include "mongo/MajorityWrites.h"

namespace Mongo
{

namespace
{

thread_local int openScopes = 0;

}  // namespace

MajorityWrites::MajorityWrites()
{
    ++openScopes;
}

MajorityWrites::~MajorityWrites()
{
    --openScopes;
}

bool MajorityWrites::active()
{
    return openScopes > 0;
}

}  // namespace Mongo
