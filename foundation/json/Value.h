#pragma once
// Json::Value: a dynamically typed JSON value (null, integers, real, string,
// boolean, array, object). Arrays and objects share one ordered map keyed by
// index or member name, so arrays are sparse: size() of an array is its
// highest index plus one.
//
// The numeric accessors accept numbers sent as strings (callers read a port
// sent as "8388" with asInt) and asString never fails: numbers and
// containers give the empty text. No accessor throws.
//
// A value owns its string, its map (and so every element) and its comments.
// Values are not thread-safe; the shared null value is immutable.

#include <cstdint>
#include <map>
#include <string>

namespace Json {

enum ValueType {
    nullValue = 0,
    intValue = 1,
    uintValue = 2,
    extraIntValue = 3,  // 32-bit, treated as unsigned; the reader never makes it
    realValue = 4,
    stringValue = 5,
    booleanValue = 6,
    arrayValue = 7,
    objectValue = 8,
};

enum CommentPlacement {
    commentBefore = 0,
    commentAfterOnSameLine = 1,
    commentAfter = 2,
    numberOfCommentPlacement = 3,
};

class Value {
public:
    using Int = int32_t;
    using UInt = uint32_t;

    // Key of the container map: an index (arrays) or an owned member name
    // (objects). Names order byte-wise as unsigned bytes, indexes numerically.
    class CZString {
    public:
        explicit CZString(UInt index);
        explicit CZString(const char* name);  // duplicates the name
        CZString(const CZString& other);
        CZString& operator=(const CZString& other) = delete;
        ~CZString();
        bool operator<(const CZString& other) const;
        UInt index() const { return index_; }
        const char* c_str() const { return cstr_; }

    private:
        const char* cstr_;  // null for an index key
        UInt index_;
    };
    using ObjectValues = std::map<CZString, Value>;

    // The shared constant null value; const look-ups return it for a missing
    // member and callers may compare against its address.
    static const Value null;

    Value(ValueType type = nullValue);
    Value(Int value);
    Value(UInt value);
    Value(double value);
    Value(bool value);
    Value(const char* value);  // owned copy; null gives the empty text
    Value(const char* begin, const char* end);
    Value(const std::string& value);
    Value(const Value& other);
    Value& operator=(const Value& other);
    ~Value();

    void swap(Value& other);

    ValueType type() const { return ValueType(typeWord_ & 0xFF); }
    bool isNull() const { return type() == nullValue; }
    bool isArray() const { return type() == arrayValue; }
    bool isObject() const { return type() == objectValue; }

    std::string asString() const;
    Int asInt() const;
    UInt asUInt() const;
    double asDouble() const;
    bool asBool() const;

    UInt size() const;

    // Non-const access inserts a null element/member when missing; a null
    // value first becomes an empty array/object. On a value of another kind
    // (a caller error) the value is replaced by an empty container of the
    // asked kind rather than corrupting memory.
    Value& operator[](UInt index);
    Value& operator[](int index) { return (*this)[UInt(index)]; }
    Value& operator[](const char* key);
    Value& operator[](const std::string& key) { return (*this)[key.c_str()]; }

    // Const access never inserts: a missing member or element, or a value of
    // another kind, yields Value::null.
    const Value& operator[](UInt index) const;
    const Value& operator[](int index) const { return (*this)[UInt(index)]; }
    const Value& operator[](const char* key) const;
    const Value& operator[](const std::string& key) const { return (*this)[key.c_str()]; }

    Value get(const char* key, const Value& defaultValue) const;
    Value get(const std::string& key, const Value& defaultValue) const {
        return get(key.c_str(), defaultValue);
    }
    bool isMember(const char* key) const;
    bool isMember(const std::string& key) const { return isMember(key.c_str()); }

    void setComment(const char* comment, CommentPlacement placement);
    void setComment(const std::string& comment, CommentPlacement placement) {
        setComment(comment.c_str(), placement);
    }
    bool hasComment(CommentPlacement placement) const;
    std::string getComment(CommentPlacement placement) const;

    // Read-only view of an array's or object's map; null for other kinds.
    const ObjectValues* members() const;

private:
    static constexpr uint32_t kAllocatedFlag = 0x100;
    void setType(ValueType type, bool allocated = false) {
        typeWord_ = uint32_t(type) | (allocated ? kAllocatedFlag : 0);
    }
    bool allocated() const { return (typeWord_ & kAllocatedFlag) != 0; }
    void release();
    const Value& find(const CZString& key) const;

    union ValueHolder {
        Int int_;
        UInt uint_;
        double real_;
        bool bool_;
        char* string_;       // may be null: reads as the empty text
        ObjectValues* map_;  // owned, arrays and objects
    } value_;
    uint32_t typeWord_;  // bits 0-7 the type code, bit 8 the owned-string flag
    char** comments_;    // null or three owned slots, allocated on first use
};

}  // namespace Json
