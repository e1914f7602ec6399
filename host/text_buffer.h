// A text of the plug-in's own: an owned, zero-terminated copy on the C heap. Running out of memory is an
// answer (false), never an exception or an abort, so that the host's process survives it. No Win32 here.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

class TextBuffer {
  public:
    TextBuffer() = default;
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;
    ~TextBuffer() { std::free(m_bytes); }

    // Room for `length` bytes and a zero, contents undefined until written; null when memory ran out, and
    // the buffer is then empty.
    char* Reserve(std::size_t length) {
        Clear();
        m_bytes = static_cast<char*>(std::malloc(length + 1));
        if (m_bytes == nullptr) {
            return nullptr;
        }
        m_bytes[0] = '\0';
        return m_bytes;
    }

    // Sets the text's length after the bytes were written into Reserve's room.
    void SetLength(std::size_t length) {
        m_length = length;
        m_bytes[length] = '\0';
    }

    bool Assign(std::string_view text) {
        if (Reserve(text.size()) == nullptr) {
            return false;
        }
        std::memcpy(m_bytes, text.data(), text.size());
        SetLength(text.size());
        return true;
    }

    void Clear() {
        std::free(m_bytes);
        m_bytes = nullptr;
        m_length = 0;
    }

    const char* c_str() const { return m_bytes != nullptr ? m_bytes : ""; }
    std::string_view view() const { return {c_str(), m_length}; }

  private:
    char* m_bytes = nullptr;
    std::size_t m_length = 0;
};
