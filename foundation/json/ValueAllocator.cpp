/*
 * Implements the default allocator on malloc and free. Member names go through the same duplicate
 * and release paths as string payloads, so every copy is freed the same way. The single instance
 * is created on the first call to valueAllocator and is never deleted.
 */
#include "foundation/json/ValueAllocator.h"

#include <cstdlib>
#include <cstring>

namespace Json {

ValueAllocator::~ValueAllocator() = default;
DefaultValueAllocator::~DefaultValueAllocator() = default;

char* DefaultValueAllocator::makeMemberName(const char* memberName) {
    return duplicateStringValue(memberName);
}

void DefaultValueAllocator::releaseMemberName(char* memberName) { releaseStringValue(memberName); }

char* DefaultValueAllocator::duplicateStringValue(const char* value, unsigned int length) {
    if (value == nullptr) value = "";
    // The (unsigned)-1 sentinel means "measure with strlen"; any other length copies exactly that
    // many bytes, so length 2 of "abc" gives "ab" plus a new terminator.
    size_t n = length == (unsigned int)-1 ? strlen(value) : length;
    char* copy = static_cast<char*>(malloc(n + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, value, n);
    copy[n] = 0;
    return copy;
}

void DefaultValueAllocator::releaseStringValue(char* value) { free(value); }

ValueAllocator* valueAllocator() {
    // Never destroyed: values in static storage may still release strings
    // while other statics are torn down.
    static ValueAllocator* instance = new DefaultValueAllocator;
    return instance;
}

}  // namespace Json
