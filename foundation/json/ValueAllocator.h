#pragma once
// String storage for Json::Value: member names and string payloads are
// duplicated through one allocator so that a value releases exactly what it
// took. The default allocator is one static instance created on first use
// and kept for the life of the process; it uses malloc/free.

namespace Json {

class ValueAllocator {
public:
    virtual ~ValueAllocator();
    // Copy of a member name up to its terminator; null when memory runs out.
    virtual char* makeMemberName(const char* memberName) = 0;
    virtual void releaseMemberName(char* memberName) = 0;
    // Copy of `length` bytes (length (unsigned)-1: up to the terminator), with
    // a terminator appended; null when memory runs out.
    virtual char* duplicateStringValue(const char* value, unsigned int length = (unsigned int)-1) = 0;
    // Null is ignored.
    virtual void releaseStringValue(char* value) = 0;
};

class DefaultValueAllocator : public ValueAllocator {
public:
    ~DefaultValueAllocator() override;
    char* makeMemberName(const char* memberName) override;
    void releaseMemberName(char* memberName) override;
    char* duplicateStringValue(const char* value, unsigned int length = (unsigned int)-1) override;
    void releaseStringValue(char* value) override;
};

// The process-wide allocator every value uses.
ValueAllocator* valueAllocator();

}  // namespace Json
