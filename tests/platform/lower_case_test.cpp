#include "backend/platform/lower_case.hpp"

#include <gtest/gtest.h>

namespace {

using wandrel::platform::lower_case;

TEST(LowerCase, LowersLettersOfEveryPlaneAndKeepsTheRest) {
    struct Case {
        char32_t letter, lowered;
    };
    const Case cases[] = {
        {U'A', U'a'},
        {U'a', U'a'},
        {U'Ä', U'ä'},
        {U'Σ', U'σ'},
        {U'Ж', U'ж'},
        {U'Ğ', U'ğ'},
        {U'1', U'1'},
        {U'東', U'東'},
        {U'-', U'-'},
        // Beyond the first plane: a surrogate pair in UTF-16.
        {U'\U00010400', U'\U00010428'},
        {U'\U0001F600', U'\U0001F600'},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lower_case(c.letter), c.lowered) << static_cast<unsigned>(c.letter);
}

}  // namespace
