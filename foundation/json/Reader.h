#pragma once
// Json::Reader: recursive-descent parser from text to Json::Value.
//
// parse() copies the document, reads exactly one value of any kind into the
// root (text after it is ignored) and returns whether that worked. It never
// throws on malformed input: the error messages are recorded and parse
// returns false, leaving in the root whatever was filled before the error.
// Comments (/* */ and //) are allowed wherever a value or separator may
// stand, and are attached to values when collecting.
//
// Nesting is limited to kMaxDepth arrays/objects (small enough for the
// 300 KB stacks of the relay threads) so that hostile input fails
// the parse instead of exhausting the stack. One reader serves one thread.

#include <deque>
#include <stack>
#include <string>

#include "foundation/json/Value.h"

namespace Json {

class Reader {
public:
    static constexpr size_t kMaxDepth = 256;

    struct Error {
        int tokenType;
        size_t tokenStart;  // offsets into the document
        size_t tokenEnd;
        std::string message;
        size_t extra;  // an additional position (offset), or the token start
    };

    Reader();

    bool parse(const std::string& document, Value& root, bool collectComments = true);
    bool parse(const char* beginDoc, const char* endDoc, Value& root, bool collectComments = true);

    // Errors of the last parse, in the order they were recorded.
    const std::deque<Error>& errors() const { return errors_; }
    // Messages of the last parse joined by "\n".
    std::string getFormattedErrorMessages() const;

private:
    enum TokenType {
        tokenEndOfStream = 0,
        tokenObjectBegin,
        tokenObjectEnd,
        tokenArrayBegin,
        tokenArrayEnd,
        tokenString,
        tokenNumber,
        tokenTrue,
        tokenFalse,
        tokenNull,
        tokenArraySeparator,
        tokenMemberSeparator,
        tokenComment,
        tokenError,
    };
    struct Token {
        TokenType type_;
        const char* start_;
        const char* end_;
    };

    bool readValue();
    bool readToken(Token& token);
    void skipCommentTokens(Token& token);
    void skipSpaces();
    bool match(const char* pattern, int patternLength);
    bool readComment();
    bool readCStyleComment();
    bool readCppStyleComment();
    bool readString();
    void readNumber();
    bool readObject(Token& token);
    bool readArray(Token& token);
    bool decodeNumber(Token& token);
    bool decodeDouble(Token& token);
    bool decodeString(Token& token);
    bool decodeString(Token& token, std::string& decoded);
    bool decodeUnicodeCodePoint(Token& token, const char*& current, const char* end, unsigned int& unicode);
    bool decodeUnicodeEscapeSequence(Token& token, const char*& current, const char* end,
                                     unsigned int& unicode);
    bool addError(const std::string& message, Token& token, const char* extra = nullptr);
    bool recoverFromError(TokenType skipUntilToken);
    bool addErrorAndRecover(const std::string& message, Token& token, TokenType skipUntilToken);
    Value& currentValue() { return *nodes_.top(); }
    char getNextChar();
    void addComment(const char* begin, const char* end, CommentPlacement placement);

    std::stack<Value*> nodes_;
    std::deque<Error> errors_;
    std::string document_;
    const char* begin_;
    const char* end_;
    const char* current_;
    const char* lastValueEnd_;
    Value* lastValue_;
    std::string commentsBefore_;
    bool allowComments_;
    bool collectComments_;
};

}  // namespace Json
