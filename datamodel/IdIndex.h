#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace DataModel::Cfg
{

// An index of a list's items by id, for lookups in constant time: a flat table with open
// addressing (linear probing, a power-of-two capacity at most half full, deletion by shifting
// the later entries of a run back). A slot holds the hash of an id and a position in the list;
// the index stores no text and allocates nothing per entry. A key is compared by asking the
// list for the id of the item at a slot's position (idAt), so the index must be told every
// change of an item's id (erase under the old id, insert under the new one).
//
// Several positions may share an id; first finds the lowest of them, whatever the order they
// were inserted in.
class IdIndex
{
public:
    // The id of the item at a position the index holds.
    using IdAt = std::function<const std::string&(std::size_t position)>;

    static constexpr std::size_t none = static_cast<std::size_t>(-1);

    explicit IdIndex(IdAt idAt) : idAt_(std::move(idAt)) {}

    // The lowest position indexed under id, or none.
    std::size_t first(std::string_view id) const;
    // Indexes position under id, unless a position with that id is indexed: then it answers
    // false and changes nothing.
    bool insertIfNew(std::string_view id, std::size_t position);
    // Indexes position under id, beside any other position with that id.
    void insert(std::string_view id, std::size_t position);
    // Forgets position, indexed under id. Takes the id it was indexed under, not the current
    // id at position: the item's id may have changed already. Nothing when it is not indexed.
    void erase(std::string_view id, std::size_t position);
    // Forgets every position and gives the table's memory back.
    void clear();

    std::size_t size() const { return size_; }

    // The hash of an id: every byte counts, whatever the length.
    static std::uint64_t hash(std::string_view id);

private:
    struct Slot
    {
        std::uint64_t hash = 0;
        std::size_t position = none;  // none: the slot is empty
    };

    std::size_t home(std::uint64_t hash) const { return hash & (slots_.size() - 1); }
    std::size_t next(std::size_t slot) const { return (slot + 1) & (slots_.size() - 1); }
    // Whether the entry in slot is indexed under id (whose hash is hash).
    bool holds(const Slot& slot, std::uint64_t hash, std::string_view id) const
    {
        return slot.hash == hash && idAt_(slot.position) == id;
    }
    // Puts an entry in the first empty slot of its run; the table has room.
    void place(std::uint64_t hash, std::size_t position);
    // Doubles the capacity when one more entry would fill more than half of it.
    void reserveOneMore();
    // Empties slot and moves the later entries of its run back, so none stands behind a gap.
    void shiftBack(std::size_t slot);

    IdAt idAt_;
    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

}  // namespace DataModel::Cfg
