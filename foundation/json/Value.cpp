/*
 * Implements Json::Value, a tagged union of null, integer, real, boolean, string, array and object
 * values, each able to carry comments by placement. Arrays and objects share one map type keyed by
 * CZString: arrays use index keys and objects use name keys. Strings, member names and comments
 * are obtained from and returned to valueAllocator(). Copies are deep, and assignment copies first
 * and then swaps. Const lookups that miss return the shared null value instead of adding entries.
 */
#include "foundation/json/Value.h"

#include <cstring>
#include <utility>

#include "foundation/NumberText.h"
#include "foundation/json/ValueAllocator.h"

namespace Json {

// get and isMember compare addresses against this value to tell a missing member from a stored
// one.
const Value Value::null;

// ---- CZString ---------------------------------------------------------------

Value::CZString::CZString(UInt index) : cstr_(nullptr), index_(index) {}

Value::CZString::CZString(const char* name) : cstr_(valueAllocator()->makeMemberName(name)), index_(0) {}

Value::CZString::CZString(const CZString& other)
    : cstr_(other.cstr_ ? valueAllocator()->makeMemberName(other.cstr_) : nullptr), index_(other.index_) {}

Value::CZString::~CZString() {
    if (cstr_) valueAllocator()->releaseMemberName(const_cast<char*>(cstr_));
}

bool Value::CZString::operator<(const CZString& other) const {
    if (cstr_ && other.cstr_) return strcmp(cstr_, other.cstr_) < 0;  // strcmp compares unsigned bytes
    if (cstr_ || other.cstr_)  // a name that failed to copy sorts first
        return cstr_ == nullptr;
    // Index keys have no name, so they order by number: an array's map runs from index 0 upward,
    // and its last entry holds the highest index.
    return index_ < other.index_;
}

// ---- construction -----------------------------------------------------------

Value::Value(ValueType type) : typeWord_(0), comments_(nullptr) {
    // Both members are zeroed so the whole union is defined before the type picks its field.
    value_.real_ = 0;
    value_.int_ = 0;
    setType(type);
    switch (type) {
        case realValue:
            value_.real_ = 0.0;
            break;
        case booleanValue:
            value_.bool_ = false;
            break;
        case stringValue:
            value_.string_ = nullptr;
            break;
        case arrayValue:
        case objectValue:
            // An array or object owns its map from the start, and release deletes it.
            value_.map_ = new ObjectValues;
            break;
        default:
            break;
    }
}

Value::Value(Int value) : comments_(nullptr) {
    setType(intValue);
    value_.int_ = value;
}

Value::Value(UInt value) : comments_(nullptr) {
    setType(uintValue);
    value_.uint_ = value;
}

Value::Value(double value) : comments_(nullptr) {
    setType(realValue);
    value_.real_ = value;
}

Value::Value(bool value) : comments_(nullptr) {
    setType(booleanValue);
    value_.real_ = 0;
    value_.bool_ = value;
}

Value::Value(const char* value) : comments_(nullptr) {
    // The second argument marks the string as owned, so release gives it back to the allocator.
    setType(stringValue, true);
    value_.string_ = valueAllocator()->duplicateStringValue(value ? value : "");
}

Value::Value(const char* begin, const char* end) : comments_(nullptr) {
    setType(stringValue, true);
    value_.string_ = valueAllocator()->duplicateStringValue(begin, unsigned(end - begin));
}

Value::Value(const std::string& value) : comments_(nullptr) {
    setType(stringValue, true);
    value_.string_ = valueAllocator()->duplicateStringValue(value.data(), unsigned(value.size()));
}

Value::Value(const Value& other) : typeWord_(other.typeWord_), comments_(nullptr) {
    // The payload is copied bit for bit first. The owned parts, the string and the map, are then
    // replaced by copies of their own, so the two values never share memory.
    value_ = other.value_;
    switch (other.type()) {
        case stringValue:
            // A string value with no text stays without text and keeps the flags copied with
            // typeWord_.
            if (other.value_.string_) {
                value_.string_ = valueAllocator()->duplicateStringValue(other.value_.string_);
                setType(stringValue, true);
            }
            break;
        case arrayValue:
        case objectValue:
            value_.map_ = new ObjectValues(*other.value_.map_);
            break;
        default:
            break;
    }
    if (other.comments_) {
        for (int i = 0; i < numberOfCommentPlacement; ++i)
            if (other.comments_[i]) setComment(other.comments_[i], CommentPlacement(i));
    }
}

Value& Value::operator=(const Value& other) {
    // Copy then swap: self-assignment works, and the old payload is released when temp dies.
    // Because swap leaves comments alone, the target keeps its own comments, and the copies of
    // other's comments die with temp.
    Value temp(other);
    swap(temp);
    return *this;
}

void Value::swap(Value& other) {
    // Payload, type code and owned-string flag move; comments stay put.
    std::swap(value_, other.value_);
    std::swap(typeWord_, other.typeWord_);
}

void Value::release() {
    switch (type()) {
        case stringValue:
            // Only a string marked as owned is returned to the allocator.
            if (allocated()) valueAllocator()->releaseStringValue(value_.string_);
            break;
        case arrayValue:
        case objectValue:
            // Deleting the map destroys every element or member in it.
            delete value_.map_;
            break;
        default:
            break;
    }
}

Value::~Value() {
    release();
    if (comments_) {
        for (int i = 0; i < numberOfCommentPlacement; ++i) valueAllocator()->releaseStringValue(comments_[i]);
        delete[] comments_;
    }
}

// ---- accessors --------------------------------------------------------------

std::string Value::asString() const {
    switch (type()) {
        case stringValue:
            // Only strings and booleans have a text form; numbers, nulls and containers give an
            // empty string.
            return value_.string_ ? value_.string_ : "";
        case booleanValue:
            return value_.bool_ ? "true" : "false";
        default:
            return "";
    }
}

Value::Int Value::asInt() const {
    switch (type()) {
        case intValue:
        case uintValue:
        case extraIntValue:
            // The 32 bits are read as signed, so a UInt of 3000000000 comes back as -1294967296.
            return Int(value_.uint_);
        case realValue:
            // Only the low 32 bits of the 64-bit result are kept, read as signed.
            return Int(uint32_t(uint64_t(NumberText::TruncateToInt64(value_.real_))));
        case stringValue:
            return NumberText::Atol32(value_.string_ ? value_.string_ : "0");
        case booleanValue:
            return value_.bool_ ? 1 : 0;
        default:
            return 0;
    }
}

Value::UInt Value::asUInt() const {
    switch (type()) {
        case intValue:
        case uintValue:
        case extraIntValue:
            return value_.uint_;
        case realValue:
            return uint32_t(uint64_t(NumberText::TruncateToInt64(value_.real_)));
        case stringValue:
            return UInt(NumberText::Atol32(value_.string_ ? value_.string_ : "0"));
        case booleanValue:
            return value_.bool_ ? 1 : 0;
        default:
            return 0;
    }
}

double Value::asDouble() const {
    switch (type()) {
        case intValue:
            return value_.int_;
        case uintValue:
        case extraIntValue:
            return value_.uint_;
        case realValue:
            return value_.real_;
        case stringValue:
            // Only the integer part, as the callers have always seen it.
            return NumberText::Atol32(value_.string_ ? value_.string_ : "0");
        case booleanValue:
            return value_.bool_ ? 1.0 : 0.0;
        default:
            return 0.0;
    }
}

bool Value::asBool() const {
    switch (type()) {
        case intValue:
        case uintValue:
        case extraIntValue:
            return value_.uint_ != 0;
        case realValue:
            return value_.real_ != 0.0;
        case stringValue:
            // A string is true when it has at least one character, so "0" and "false" are true.
            return value_.string_ && value_.string_[0];
        case booleanValue:
            return value_.bool_;
        case arrayValue:
        case objectValue:
            return !value_.map_->empty();
        default:
            return false;
    }
}

Value::UInt Value::size() const {
    switch (type()) {
        case arrayValue:
            // An array's size is its highest index plus one, not its entry count: with only index
            // 5 present, size is 6.
            return value_.map_->empty() ? 0 : value_.map_->rbegin()->first.index() + 1;
        case objectValue:
            return UInt(value_.map_->size());
        default:
            return 0;
    }
}

const Value::ObjectValues* Value::members() const {
    return (type() == arrayValue || type() == objectValue) ? value_.map_ : nullptr;
}

// ---- element access ---------------------------------------------------------

Value& Value::operator[](UInt index) {
    // A non-array is replaced by an empty array. Its payload is lost, but because assignment
    // swaps, its comments stay.
    if (type() != arrayValue) *this = Value(arrayValue);
    CZString key(index);
    // A single lower_bound both finds an existing element and gives the hint for inserting a new
    // null one, so each access searches the map once.
    auto it = value_.map_->lower_bound(key);
    if (it != value_.map_->end() && !(key < it->first)) return it->second;
    return value_.map_->emplace_hint(it, key, Value())->second;
}

Value& Value::operator[](const char* name) {
    // Same rules as the index form: a non-object becomes an empty object, and a null name means
    // the empty name.
    if (type() != objectValue) *this = Value(objectValue);
    if (name == nullptr) name = "";
    CZString key(name);
    auto it = value_.map_->lower_bound(key);
    if (it != value_.map_->end() && !(key < it->first)) return it->second;
    return value_.map_->emplace_hint(it, key, Value())->second;
}

const Value& Value::find(const CZString& key) const {
    const ObjectValues* map = members();
    if (map == nullptr) return null;
    auto it = map->find(key);
    return it == map->end() ? null : it->second;
}

const Value& Value::operator[](UInt index) const {
    // A const lookup never inserts; a wrong type or a missing key gives the shared null.
    if (type() != arrayValue) return null;
    return find(CZString(index));
}

const Value& Value::operator[](const char* name) const {
    if (type() != objectValue || name == nullptr) return null;
    return find(CZString(name));
}

Value Value::get(const char* name, const Value& defaultValue) const {
    const Value& v = (*this)[name];
    // A member stored as null is a different object from the shared null, so it is returned as it
    // is and not replaced by the default.
    return &v == &null ? defaultValue : v;
}

bool Value::isMember(const char* name) const { return &(*this)[name] != &null; }

// ---- comments ---------------------------------------------------------------

void Value::setComment(const char* comment, CommentPlacement placement) {
    // A placement out of range is ignored.
    if (placement < 0 || placement >= numberOfCommentPlacement) return;
    if (comments_ == nullptr) {
        // The comment array is created on first use with every slot empty.
        comments_ = new char*[numberOfCommentPlacement];
        for (int i = 0; i < numberOfCommentPlacement; ++i) comments_[i] = nullptr;
    }
    // Setting a placement again replaces its earlier text; a null comment is stored as "".
    valueAllocator()->releaseStringValue(comments_[placement]);
    comments_[placement] = valueAllocator()->duplicateStringValue(comment ? comment : "");
}

bool Value::hasComment(CommentPlacement placement) const {
    // False when no comment array exists or the placement is out of range.
    return comments_ && placement >= 0 && placement < numberOfCommentPlacement && comments_[placement];
}

std::string Value::getComment(CommentPlacement placement) const {
    return hasComment(placement) ? comments_[placement] : "";
}

}  // namespace Json
