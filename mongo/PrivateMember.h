#pragma once

namespace Mongo
{

// Reaches a data member that a POCO class keeps private without an accessor, where copying it
// out would cost what the caller avoids. An explicit instantiation may name a private member
// (the language leaves access unchecked there); the instantiation defines the friend that hands
// out the member pointer. A use declares, in namespace Mongo, a tag whose `type` is the member
// pointer's type and which befriends `memberOf(Tag)`, and instantiates this once, in one source
// file:
//
//     struct IdBytesTag
//     {
//         using type = unsigned char (Poco::MongoDB::ObjectId::*)[12];
//         friend type memberOf(IdBytesTag);
//     };
//     template struct PrivateMember<IdBytesTag, &Poco::MongoDB::ObjectId::_id>;
//
// Then `object.*memberOf(IdBytesTag())` is the member.
template <typename Tag, typename Tag::type Member>
struct PrivateMember
{
    friend typename Tag::type memberOf(Tag) { return Member; }
};

}  // namespace Mongo
