// JSON values: which of them count as unset.
#include "utils/json.h"

#include <gtest/gtest.h>

using utils::Json;
using utils::JsonArray;
using utils::JsonObject;

namespace {

// Each value below must read as unset and each in the second list as set; the message prints the
// value as JSON so a failure names it.
TEST(JsonUnset, TheSixUnsetValues) {
    // Null, false, integer and floating zero, the empty string and both empty containers all count
    // as unset.
    for (const Json& v :
         {Json(), Json(false), Json(0), Json(0.0), Json(""), Json(JsonArray{}), Json(JsonObject{})})
        EXPECT_TRUE(utils::is_unset(v)) << utils::to_json(v);
    // Any content counts as set: a negative number, the string "0", even an array whose only
    // element is null.
    for (const Json& v : {Json(true), Json(-1), Json(0.5), Json("0"), Json(JsonArray{nullptr})})
        EXPECT_FALSE(utils::is_unset(v)) << utils::to_json(v);
}

}  // namespace
