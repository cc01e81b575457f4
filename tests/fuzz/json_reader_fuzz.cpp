// Parses arbitrary bytes and walks the result through every accessor.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/json/Reader.h"
#include "foundation/json/Value.h"

namespace {

void Walk(const Json::Value& v, int depth) {
    (void)v.asString();
    (void)v.asInt();
    (void)v.asUInt();
    (void)v.asDouble();
    (void)v.asBool();
    (void)v.size();
    if (depth > 300) return;
    if (const Json::Value::ObjectValues* members = v.members()) {
        for (const auto& [key, child] : *members) {
            if (key.c_str()) (void)v.isMember(key.c_str());
            Walk(child, depth + 1);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string doc(reinterpret_cast<const char*>(data), size);
    Json::Reader reader;
    Json::Value root;
    reader.parse(doc, root, true);
    Walk(root, 0);
    Json::Value copy = root;  // deep copy and release of whatever was built
    (void)copy.getComment(Json::commentBefore);
    return 0;
}
