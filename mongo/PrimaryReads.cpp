/*
 * Counts the open scopes per thread, so closing an inner scope leaves the outer one active.
 */
#include "mongo/PrimaryReads.h"

namespace Mongo
{

namespace
{

thread_local int openScopes = 0;

}  // namespace

PrimaryReads::PrimaryReads()
{
    ++openScopes;
}

PrimaryReads::~PrimaryReads()
{
    --openScopes;
}

bool PrimaryReads::active()
{
    return openScopes > 0;
}

}  // namespace Mongo
