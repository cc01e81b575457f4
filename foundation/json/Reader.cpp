/*
 * Turns JSON text into a Json::Value tree by recursive descent. parse copies the text, and
 * readValue reads one token through readToken and acts on its type. readObject and readArray call
 * readValue again for each member or element. nodes_ is a stack whose top is the Value being
 * filled: each member or element slot is pushed before its readValue and popped after it. Errors
 * are recorded by addError. A failing container skips to its closing token with recoverFromError,
 * then returns false to its caller. When collecting, comments gather in commentsBefore_ until a
 * value takes them, and lastValue_ remembers the value that a same-line comment belongs to.
 */
#include "foundation/json/Reader.h"

#include <cstring>

#include "foundation/NumberText.h"
#include "platform/text/Utf8.h"

namespace Json {

namespace {

// Scans the half-open range [begin, end) for CR or LF; readComment uses it to tell whether a
// comment shares a line with the value before it.
bool ContainsNewLine(const char* begin, const char* end) {
    for (; begin < end; ++begin)
        if (*begin == '\n' || *begin == '\r') return true;
    return false;
}

}  // namespace

// Comments are allowed by default; whether they are also collected is decided again by each parse.
Reader::Reader()
    : begin_(nullptr),
      end_(nullptr),
      current_(nullptr),
      lastValueEnd_(nullptr),
      lastValue_(nullptr),
      allowComments_(true),
      collectComments_(false) {}

bool Reader::parse(const std::string& document, Value& root, bool collectComments) {
    return parse(document.data(), document.data() + document.size(), root, collectComments);
}

bool Reader::parse(const char* beginDoc, const char* endDoc, Value& root, bool collectComments) {
    // Parsing runs on a private copy, so the caller's buffer may go away after parse returns, and
    // the error offsets count from this copy.
    document_.assign(beginDoc, endDoc);
    // The document is a C string to every caller: it ends at a zero byte.
    size_t nul = document_.find('\0');
    // getNextChar returns 0 at the end of the text and readToken maps 0 to end of stream, so a
    // zero byte inside the text would read as its end either way.
    if (nul != std::string::npos) document_.resize(nul);
    collectComments_ = allowComments_ && collectComments;
    begin_ = document_.data();
    end_ = begin_ + document_.size();
    current_ = begin_;
    // All per-parse state is reset here, so one Reader can parse many documents in turn and
    // errors() reports only the last one.
    lastValueEnd_ = nullptr;
    lastValue_ = nullptr;
    commentsBefore_.clear();
    errors_.clear();
    while (!nodes_.empty()) nodes_.pop();
    // The root is the first node, so the top-level readValue fills it directly.
    nodes_.push(&root);

    bool successful = readValue();
    Token token;
    skipCommentTokens(token);  // what follows the root is read and ignored
    // Comments left after the root value have no value to precede, so they become the root's
    // commentAfter.
    if (collectComments_ && !commentsBefore_.empty()) root.setComment(commentsBefore_, commentAfter);
    while (!nodes_.empty()) nodes_.pop();
    lastValue_ = nullptr;
    return successful;
}

// Errors "a" and "b" give "a\nb"; no errors give an empty string.
std::string Reader::getFormattedErrorMessages() const {
    std::string out;
    for (const Error& e : errors_) {
        if (!out.empty()) out += "\n";
        out += e.message;
    }
    return out;
}

bool Reader::readValue() {
    Token token;
    skipCommentTokens(token);
    bool successful = true;

    if (collectComments_ && !commentsBefore_.empty()) {
        // The gathered comments go to the slot about to be filled. The assignments below keep
        // them, because Value's assignment swaps only payload and type and leaves the target's
        // comments in place.
        currentValue().setComment(commentsBefore_, commentBefore);
        commentsBefore_.clear();
    }

    switch (token.type_) {
        case tokenObjectBegin:
        case tokenArrayBegin:
            // nodes_ already holds this value's slot, so the n-th nested container sees size n:
            // 256 levels pass, and the 257th fails before any recursion.
            if (nodes_.size() > kMaxDepth) return addError("Exceeded the maximum nesting depth.", token);
            successful = token.type_ == tokenObjectBegin ? readObject(token) : readArray(token);
            break;
        case tokenNumber:
            successful = decodeNumber(token);
            break;
        case tokenString:
            successful = decodeString(token);
            break;
        case tokenTrue:
            currentValue() = Value(true);
            break;
        case tokenFalse:
            currentValue() = Value(false);
            break;
        case tokenNull:
            currentValue() = Value();
            break;
        default:
            // End of stream, separators, closing brackets and malformed tokens all land here. The
            // error is returned without skipping ahead, so the enclosing container does its own
            // recovery.
            return addError("Syntax error: value, object or array expected.", token);
    }

    if (collectComments_) {
        // When collecting, this remembers the value for a later comment on the same line. For a
        // container that is the whole container, since its closing bracket has just been read.
        lastValueEnd_ = current_;
        lastValue_ = &currentValue();
    }
    return successful;
}

void Reader::skipCommentTokens(Token& token) {
    do {
        readToken(token);
    } while (token.type_ == tokenComment);
}

bool Reader::readToken(Token& token) {
    // start_ and end_ bracket exactly the consumed text, which decodeNumber and decodeString read
    // again later.
    skipSpaces();
    token.start_ = current_;
    char c = getNextChar();
    bool ok = true;
    switch (c) {
        case '{':
            token.type_ = tokenObjectBegin;
            break;
        case '}':
            token.type_ = tokenObjectEnd;
            break;
        case '[':
            token.type_ = tokenArrayBegin;
            break;
        case ']':
            token.type_ = tokenArrayEnd;
            break;
        case '"':
            token.type_ = tokenString;
            ok = readString();
            break;
        case '/':
            token.type_ = tokenComment;
            ok = readComment();
            break;
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
        case '-':
            // readNumber only takes the run of number characters; decodeNumber decides whether
            // they form a number.
            token.type_ = tokenNumber;
            readNumber();
            break;
        case 't':
            token.type_ = tokenTrue;
            // Only the rest of the keyword is matched after its first letter, so "trux", or "tru"
            // at the end of the text, gives tokenError.
            ok = match("rue", 3);
            break;
        case 'f':
            token.type_ = tokenFalse;
            ok = match("alse", 4);
            break;
        case 'n':
            token.type_ = tokenNull;
            ok = match("ull", 3);
            break;
        case ',':
            token.type_ = tokenArraySeparator;
            break;
        case ':':
            token.type_ = tokenMemberSeparator;
            break;
        case 0:
            token.type_ = tokenEndOfStream;
            break;
        default:
            ok = false;
            break;
    }
    // Failure is reported through the token type: callers test for unexpected types, not the
    // return value.
    if (!ok) token.type_ = tokenError;
    token.end_ = current_;
    return true;
}

void Reader::skipSpaces() {
    while (current_ != end_) {
        char c = *current_;
        // Only space, tab, CR and LF are skipped; any other byte falls to readToken's default case
        // and becomes tokenError.
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            ++current_;
        else
            break;
    }
}

bool Reader::match(const char* pattern, int patternLength) {
    // The length test comes first, so memcmp never reads past end_.
    if (end_ - current_ < patternLength) return false;
    if (memcmp(current_, pattern, size_t(patternLength)) != 0) return false;
    current_ += patternLength;
    return true;
}

char Reader::getNextChar() {
    if (current_ == end_) return 0;
    return *current_++;
}

bool Reader::readComment() {
    // current_ is already past the '/', so the comment text starts one byte back and keeps both of
    // its opening characters.
    const char* commentBegin = current_ - 1;
    char c = getNextChar();
    bool successful = false;
    if (c == '*')
        successful = readCStyleComment();
    else if (c == '/')
        successful = readCppStyleComment();
    if (!successful) return false;

    if (collectComments_) {
        CommentPlacement placement = commentBefore;
        if (lastValueEnd_ && !ContainsNewLine(lastValueEnd_, commentBegin)) {
            if (c != '*' || !ContainsNewLine(commentBegin, current_)) placement = commentAfterOnSameLine;
        }
        addComment(commentBegin, current_, placement);
    }
    return true;
}

void Reader::addComment(const char* begin, const char* end, CommentPlacement placement) {
    // A same-line comment goes straight onto its value. All other comments queue in
    // commentsBefore_, joined by newlines, for the next value or, at the end, the root.
    if (placement == commentAfterOnSameLine && lastValue_ != nullptr) {
        lastValue_->setComment(std::string(begin, end), placement);
    } else {
        if (!commentsBefore_.empty()) commentsBefore_ += "\n";
        commentsBefore_.append(begin, end);
    }
}

bool Reader::readCStyleComment() {
    while (current_ != end_) {
        char c = getNextChar();
        // The loop stops with the '*' consumed and current_ on the '/', which the final
        // getNextChar takes. An unterminated comment reaches end_, where getNextChar returns 0 and
        // the comment fails.
        if (c == '*' && current_ != end_ && *current_ == '/') break;
    }
    return getNextChar() == '/';
}

bool Reader::readCppStyleComment() {
    // Consumes up to and including the first CR or LF. Of a CRLF pair only the CR is taken here,
    // and skipSpaces removes the LF later.
    while (current_ != end_) {
        char c = getNextChar();
        if (c == '\r' || c == '\n') break;
    }
    return true;
}

void Reader::readNumber() {
    while (current_ != end_) {
        char c = *current_;
        // Digits, '.', 'e', 'E', '+' and '-' are taken in any order, so "1-2" is a single token
        // here.
        if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')
            ++current_;
        else
            break;
    }
}

bool Reader::readString() {
    char c = 0;
    // A backslash consumes the next byte, so an escaped quote never ends the string. The result is
    // true only when the last byte read was an unescaped quote.
    while (current_ != end_) {
        c = getNextChar();
        if (c == '\\')
            getNextChar();
        else if (c == '"')
            break;
    }
    return c == '"';
}

bool Reader::readObject(Token& /*tokenStart*/) {
    Token tokenName;
    std::string name;
    bool first = true;
    // The slot becomes an object before any member is read, so a failed parse still leaves an
    // object holding the members read so far.
    currentValue() = Value(objectValue);
    for (;;) {
        skipCommentTokens(tokenName);
        // An empty object is accepted only before the first member. In {"a":1,} the '}' after the
        // comma is not a string, so the loop ends in the "Missing '}'" error.
        if (tokenName.type_ == tokenObjectEnd && first) return true;  // empty object
        first = false;
        if (tokenName.type_ != tokenString) break;

        name.clear();
        if (!decodeString(tokenName, name)) return recoverFromError(tokenObjectEnd);

        Token colon;
        readToken(colon);
        if (colon.type_ != tokenMemberSeparator)
            return addErrorAndRecover("Missing ':' after object member name", colon, tokenObjectEnd);

        // A repeated name finds the earlier member and overwrites it.
        Value& value = currentValue()[name];
        // The member's slot becomes the top node so readValue fills it in place; the pop makes
        // this object current again.
        nodes_.push(&value);
        bool ok = readValue();
        nodes_.pop();
        if (!ok) return recoverFromError(tokenObjectEnd);

        Token comma;
        skipCommentTokens(comma);
        if (comma.type_ != tokenObjectEnd && comma.type_ != tokenArraySeparator)
            return addErrorAndRecover("Missing ',' or '}' in object declaration", comma, tokenObjectEnd);
        if (comma.type_ == tokenObjectEnd) return true;
    }
    return addErrorAndRecover("Missing '}' or object member name", tokenName, tokenObjectEnd);
}

bool Reader::readArray(Token& /*tokenStart*/) {
    currentValue() = Value(arrayValue);
    skipSpaces();
    if (current_ != end_ && *current_ == ']') {
        Token endArray;
        readToken(endArray);
        return true;
    }
    Value::UInt index = 0;
    for (;;) {
        // Elements get indices 0, 1, 2 in order. The slot is created before its value is read, so
        // a failing element still leaves a null at its index.
        Value& value = currentValue()[index++];
        nodes_.push(&value);
        bool ok = readValue();
        nodes_.pop();
        if (!ok) return recoverFromError(tokenArrayEnd);

        Token token;
        skipCommentTokens(token);
        if (token.type_ != tokenArraySeparator && token.type_ != tokenArrayEnd)
            return addErrorAndRecover("Missing ',' or ']' in array declaration", token, tokenArrayEnd);
        if (token.type_ == tokenArrayEnd) return true;
    }
}

bool Reader::decodeNumber(Token& token) {
    bool isDouble = false;
    for (const char* p = token.start_; p != token.end_; ++p) {
        char c = *p;
        // A '-' anywhere but the first character, or any '.', 'e', 'E' or '+', sends the whole
        // token to decodeDouble.
        if (c == '.' || c == 'e' || c == 'E' || c == '+' || (c == '-' && p != token.start_)) {
            isDouble = true;
            break;
        }
    }
    if (isDouble) return decodeDouble(token);

    const char* current = token.start_;
    bool isNegative = *current == '-';
    if (isNegative) ++current;
    // One more digit on top of the threshold could leave the 32-bit range.
    const Value::UInt threshold = isNegative ? 214748364u : 429496729u;
    Value::UInt value = 0;
    while (current < token.end_) {
        char c = *current++;
        if (c < '0' || c > '9')
            return addError("'" + std::string(token.start_, token.end_) + "' is not a number.", token);
        // Checked before each new digit. "3000000000" passes, since its prefix 300000000 is under
        // 429496729. "4294967295" and "-2147483648" reach their threshold before the last digit
        // and become doubles.
        if (value >= threshold) return decodeDouble(token);
        value = value * 10 + Value::UInt(c - '0');
    }
    // A negative value is at most 2147483639 before negation, so it always fits Int; a positive
    // value above 2147483647, such as 3000000000, is stored as UInt.
    if (isNegative)
        currentValue() = Value(-Value::Int(value));
    else if (value <= 2147483647u)
        currentValue() = Value(Value::Int(value));
    else
        currentValue() = Value(value);
    return true;
}

bool Reader::decodeDouble(Token& token) {
    // Copied so that ParseDouble sees a terminated text holding exactly this token.
    std::string buffer(token.start_, token.end_);
    double value = 0;
    if (!NumberText::ParseDouble(buffer.c_str(), &value))
        return addError("'" + buffer + "' is not a number.", token);
    currentValue() = Value(value);
    return true;
}

bool Reader::decodeString(Token& token) {
    std::string decoded;
    if (!decodeString(token, decoded)) return false;
    currentValue() = Value(decoded);
    return true;
}

bool Reader::decodeString(Token& token, std::string& decoded) {
    decoded.reserve(size_t(token.end_ - token.start_));
    const char* current = token.start_ + 1;  // skip '"'
    const char* end = token.end_ - 1;        // stop before '"'
    while (current != end) {
        char c = *current++;
        if (c == '"') break;
        if (c != '\\') {
            decoded += c;
            continue;
        }
        // A backslash just before the closing quote has nothing left to escape.
        if (current == end) return addError("Empty escape sequence in string", token, current);
        char escape = *current++;
        switch (escape) {
            case '"':
                decoded += '"';
                break;
            case '/':
                decoded += '/';
                break;
            case '\\':
                decoded += '\\';
                break;
            case 'b':
                decoded += '\b';
                break;
            case 'f':
                decoded += '\f';
                break;
            case 'n':
                decoded += '\n';
                break;
            case 'r':
                decoded += '\r';
                break;
            case 't':
                decoded += '\t';
                break;
            case 'u': {
                unsigned int unicode;
                if (!decodeUnicodeCodePoint(token, current, end, unicode)) return false;
                AppendUtf8(decoded, unicode);
                break;
            }
            default:
                return addError("Bad escape sequence in string", token, current);
        }
    }
    return true;
}

bool Reader::decodeUnicodeCodePoint(Token& token, const char*& current, const char* end,
                                    unsigned int& unicode) {
    if (!decodeUnicodeEscapeSequence(token, current, end, unicode)) return false;
    if (unicode >= 0xD800 && unicode <= 0xDBFF) {
        if (end - current < 6)
            return addError("additional six characters expected to parse unicode surrogate pair.", token,
                            current);
        if (current[0] != '\\' || current[1] != 'u')
            return addError(
                "expecting another \\u token to begin the second half of a unicode surrogate pair", token,
                current + 2);
        current += 2;
        unsigned int second;
        if (!decodeUnicodeEscapeSequence(token, current, end, second)) return false;
        unicode = 0x10000 + ((unicode & 0x3FF) << 10) + (second & 0x3FF);
    }
    return true;
}

bool Reader::decodeUnicodeEscapeSequence(Token& token, const char*& current, const char* end,
                                         unsigned int& unicode) {
    if (end - current < 4)
        return addError("Bad unicode escape sequence in string: four digits expected.", token, current);
    unicode = 0;
    for (int index = 0; index < 4; ++index) {
        char c = *current++;
        // Either letter case is accepted: "00e9" and "00E9" both give 233.
        unicode *= 16;
        if (c >= '0' && c <= '9')
            unicode += unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            unicode += unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            unicode += unsigned(c - 'A' + 10);
        else
            return addError("Bad unicode escape sequence in string: hexadecimal digit expected.", token,
                            current);
    }
    return true;
}

// Offsets count from begin_, the start of the private copy. extra marks a finer position and
// defaults to the token start. The function always returns false, so callers can return its
// result.
bool Reader::addError(const std::string& message, Token& token, const char* extra) {
    Error info;
    info.tokenType = token.type_;
    info.tokenStart = size_t(token.start_ - begin_);
    info.tokenEnd = size_t(token.end_ - begin_);
    info.message = message;
    info.extra = size_t((extra ? extra : token.start_) - begin_);
    errors_.push_back(std::move(info));
    return false;
}

bool Reader::recoverFromError(TokenType skipUntilToken) {
    // Skips whole tokens up to the wanted closing token or end of stream, then restores the error
    // count from before the skip. Returns false so the failure travels up.
    size_t errorCount = errors_.size();
    Token skip;
    for (;;) {
        readToken(skip);
        if (skip.type_ == skipUntilToken || skip.type_ == tokenEndOfStream) break;
    }
    errors_.resize(errorCount);
    return false;
}

bool Reader::addErrorAndRecover(const std::string& message, Token& token, TokenType skipUntilToken) {
    addError(message, token);
    return recoverFromError(skipUntilToken);
}

}  // namespace Json
