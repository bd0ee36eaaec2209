#pragma once

#include <string>

namespace DataModel
{

// The data type of a measurement: a code with a fixed text. Codes outside 0-7 read "UNKNOWN".
class DataType
{
public:
    enum Code
    {
        UNKNOWN = -1,
        DATE = 0,
        TIME = 1,
        DATE_TIME = 2,
        NUMBER = 3,
        BOOL = 4,
        TEXT = 5,
        BLOB = 6,
        ENUM = 7
    };

    DataType(int code = UNKNOWN) : code_(code) {}

    int code() const { return code_; }
    bool operator==(const DataType& other) const { return code_ == other.code_; }

    std::string toString() const;
    // Exact, case-sensitive match of one of the eight texts; anything else gives -1.
    void fromString(const std::string& text);

private:
    int code_;
};

}  // namespace DataModel
