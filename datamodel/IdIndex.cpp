/*
 * Finds the position of a list item by its id without scanning the list, using an open-addressed
 * hash table. Lookups, insertions and erasures hash the id, start at that hash's home slot and
 * step forward until an empty slot ends the run. Both insertions make room first, so the table
 * stays at most half full and such a walk always meets an empty slot. Erasing closes the gap it
 * leaves, since a later walk would stop there too early.
 */
#include "datamodel/IdIndex.h"

#include <algorithm>
#include <cstring>

namespace DataModel::Cfg
{
namespace
{

// A power of two, because home and next wrap with size - 1 as a bit mask; doubling keeps it one.
constexpr std::size_t smallestCapacity = 16;

// The multiplier and shift of a multiply-and-fold mix (MurmurHash64A's constants).
constexpr std::uint64_t multiplier = 0xc6a4a7935bd1e995ULL;
constexpr int shift = 47;

std::uint64_t mixed(std::uint64_t word)
{
    word *= multiplier;
    word ^= word >> shift;
    return word * multiplier;
}

}  // namespace

std::uint64_t IdIndex::hash(std::string_view id)
{
    // The length is in the start value, so "a" and "a" followed by a zero byte differ although
    // their zero-padded tails are equal.
    std::uint64_t result = id.size() * multiplier;
    const char* bytes = id.data();
    // A 19-byte id gives 16 here: two full words, then a tail of 3 bytes.
    const std::size_t whole = id.size() / 8 * 8;
    for (std::size_t offset = 0; offset < whole; offset += 8)
    {
        std::uint64_t word;
        std::memcpy(&word, bytes + offset, 8);
        result = (result ^ mixed(word)) * multiplier;
    }
    if (whole < id.size())
    {
        std::uint64_t rest = 0;
        std::memcpy(&rest, bytes + whole, id.size() - whole);
        result = (result ^ rest) * multiplier;
    }
    // home keeps only the low bits and a multiplication carries only upwards, so the high bits are
    // folded down.
    result ^= result >> shift;
    result *= multiplier;
    return result ^ (result >> shift);
}

std::size_t IdIndex::first(std::string_view id) const
{
    // With no slots, size - 1 wraps round and home would point outside the table.
    if (slots_.empty())
        return none;
    const std::uint64_t idHash = hash(id);
    std::size_t found = none;
    for (std::size_t slot = home(idHash); slots_[slot].position != none; slot = next(slot))
    {
        // none is the largest std::size_t, so any real position beats it. Testing the position
        // first spares the call to idAt_ for entries that cannot lower the result.
        if (slots_[slot].position < found && holds(slots_[slot], idHash, id))
            found = slots_[slot].position;
    }
    return found;
}

bool IdIndex::insertIfNew(std::string_view id, std::size_t position)
{
    // Comes before home, because growing changes the mask and moves the entries.
    reserveOneMore();
    const std::uint64_t idHash = hash(id);
    std::size_t slot = home(idHash);
    for (; slots_[slot].position != none; slot = next(slot))
    {
        if (holds(slots_[slot], idHash, id))
            return false;
    }
    slots_[slot] = {idHash, position};
    ++size_;
    return true;
}

void IdIndex::insert(std::string_view id, std::size_t position)
{
    reserveOneMore();
    place(hash(id), position);
    ++size_;
}

void IdIndex::erase(std::string_view id, std::size_t position)
{
    if (slots_.empty())
        return;
    const std::uint64_t idHash = hash(id);
    for (std::size_t slot = home(idHash); slots_[slot].position != none; slot = next(slot))
    {
        // Matches on the stored hash and position alone, without asking the list, whose item may
        // carry another id by now.
        if (slots_[slot].hash == idHash && slots_[slot].position == position)
        {
            shiftBack(slot);
            --size_;
            return;
        }
    }
}

void IdIndex::clear()
{
    slots_ = {};
    size_ = 0;
}

void IdIndex::place(std::uint64_t hash, std::size_t position)
{
    std::size_t slot = home(hash);
    while (slots_[slot].position != none)
        slot = next(slot);
    slots_[slot] = {hash, position};
}

void IdIndex::reserveOneMore()
{
    // With 16 slots the eighth entry fits (8 * 2 <= 16); the ninth needs 18, so the table grows to
    // 32. An empty table goes straight to 16.
    if ((size_ + 1) * 2 <= slots_.size())
        return;
    std::vector<Slot> old(std::max(smallestCapacity, slots_.size() * 2));
    old.swap(slots_);
    for (const Slot& entry : old)
    {
        // The stored hash is enough to place an entry again, so growing never calls idAt_; size_
        // stays as it is.
        if (entry.position != none)
            place(entry.hash, entry.position);
    }
}

void IdIndex::shiftBack(std::size_t slot)
{
    const std::size_t mask = slots_.size() - 1;
    std::size_t gap = slot;
    for (std::size_t later = next(gap); slots_[later].position != none; later = next(later))
    {
        // An entry may fill the gap when its home is not past the gap: it is at least as far
        // from its home as from the gap.
        const std::size_t fromHome = (later - home(slots_[later].hash)) & mask;
        // With 16 slots and the gap at 0, an entry at 1 whose home is 15 has fromHome (1 - 15) &
        // 15 = 2, which is at least 1, so it moves. If its home were 1, fromHome would be 0 and it
        // would stay, as a walk from 1 never looks at 0.
        if (fromHome >= ((later - gap) & mask))
        {
            slots_[gap] = slots_[later];
            gap = later;
        }
    }
    slots_[gap] = Slot{};
}

}  // namespace DataModel::Cfg
