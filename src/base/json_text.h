// A growing JSON text that reports allocation failure instead of exiting (hosts get null back):
// formatted pieces and string literals with their escapes. Shared by every JSON the library writes.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

struct json_text {
    char *data = nullptr;
    size_t length = 0;
    size_t capacity = 0;

    bool reserve(size_t needed)
    {
        if (needed <= capacity) return true;
        size_t grown = capacity ? capacity : 1024;
        while (grown < needed) grown *= 2;
        char *p = static_cast<char *>(realloc(data, grown));
        if (!p) return false;
        data = p;
        capacity = grown;
        return true;
    }

    bool append_format(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        va_list measure;
        va_copy(measure, args);
        int n = vsnprintf(nullptr, 0, format, measure);
        va_end(measure);
        bool ok = n >= 0 && reserve(length + (size_t)n + 1);
        if (ok) {
            vsnprintf(data + length, (size_t)n + 1, format, args);
            length += (size_t)n;
        }
        va_end(args);
        return ok;
    }

    // A JSON string literal: quotes, backslashes and control characters escaped, other bytes as they are.
    bool append_string(const char *text)
    {
        bool ok = append_format("\"");
        for (const unsigned char *p = (const unsigned char *)text; ok && *p; ++p) {
            if (*p == '"' || *p == '\\') ok = append_format("\\%c", *p);
            else if (*p < 0x20) ok = append_format("\\u%04x", *p);
            else ok = append_format("%c", *p);
        }
        return ok && append_format("\"");
    }
};
