// The operation numbers as text.
#include "operation_table.h"

#include <algorithm>
#include <vector>

namespace qap::host {

// Writes the table's operation numbers as short text for a person. operation_numbers collects and
// sorts them because number_runs only compares neighbours and finds its runs in ascending input.
std::string number_runs(std::span<const int> numbers, const char* last_join) {
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < numbers.size();) {
        std::size_t end = i + 1;
        while (end < numbers.size() && numbers[end] == numbers[end - 1] + 1) ++end;
        // Two neighbours stay apart: 0, 1, 5, 6, 7, 8, 9, 10 gives "0", "1", "5 to 10".
        if (end - i >= 3) {
            parts.push_back(std::to_string(numbers[i]) + " to " + std::to_string(numbers[end - 1]));
        } else {
            for (std::size_t k = i; k < end; ++k) parts.push_back(std::to_string(numbers[k]));
        }
        i = end;
    }
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // A single part gets no join.
        if (i > 0) text += i + 1 == parts.size() ? last_join : ", ";
        text += parts[i];
    }
    return text;
}

std::string operation_numbers() {
    std::vector<int> ids;
    for (const Operation& o : operation_table) ids.push_back(o.op_id);
    std::sort(ids.begin(), ids.end());
    return number_runs(ids, " and ");
}

}  // namespace qap::host
