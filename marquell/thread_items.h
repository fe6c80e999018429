#pragma once

#include "platform/json.h"

// A Codex thread holds `turns`, each turn its `items`. Readers that look for one item, or gather
// from all of them, skip what has another shape.
namespace marquell {

// Calls `visit(turn, item)` for every item object of every turn object of `turns`, in order,
// until a call returns true. Gives whether one did.
template <typename Visit> bool visitThreadItems(const platform::json::array& turns, Visit&& visit) {
    for (const platform::json::value& turn : turns) {
        const platform::json::object* turnObject = turn.if_object();
        const platform::json::array* items =
            turnObject ? platform::jsonArray(*turnObject, "items") : nullptr;
        if (!items)
            continue;
        for (const platform::json::value& item : *items) {
            if (const platform::json::object* itemObject = item.if_object())
                if (visit(*turnObject, *itemObject))
                    return true;
        }
    }
    return false;
}

} // namespace marquell
