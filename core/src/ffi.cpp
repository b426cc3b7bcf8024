#include "ffi.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "decode/open.h"
#include "json_text.h"
#include "utf8.h"

namespace sorvel::ffi {
namespace {

constexpr const char* kOpenFault = "The decoder failed unexpectedly";
constexpr const char* kOperationFault = "The image operation failed unexpectedly";

// nlohmann prefixes its messages with an exception tag; the user sees the
// reader's own words, which carry line and column.
std::string reader_message(std::string what) {
    if (what.rfind("[json.exception.", 0) == 0) {
        auto close = what.find("] ");
        if (close != std::string::npos) what.erase(0, close + 2);
    }
    // The reader quotes what it last read, which may be megabytes.
    constexpr std::size_t kMaxMessage = 300;
    return utf8::shorten(what, kMaxMessage);
}

// Records where the reader gave up; nothing else is kept.
struct FailurePosition : nlohmann::json_sax<nlohmann::json> {
    std::size_t at = 0;
    std::string token;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception&) override {
        at = position;
        token = last_token;
        return false;
    }
};

std::string dump(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

char* copy_text(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (!out) std::abort();
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

char* reply_ok(const nlohmann::json& value) {
    nlohmann::json envelope = nlohmann::json::object();
    envelope["ok"] = value;
    return copy_text(dump(envelope));
}

char* reply_error(const Error& error) {
    nlohmann::json envelope = nlohmann::json::object();
    envelope["error"] = error.message();
    return copy_text(dump(envelope));
}

Result<std::string> text_argument(const char* text) {
    if (!text) return Error("Missing string argument");
    std::string_view s(text);
    if (auto bad = utf8::problem(s)) return Error(*bad).wrap("Invalid UTF-8 string");
    return std::string(s);
}

Result<nlohmann::json> json_argument(const char* text) {
    SORVEL_TRY(std::string s, text_argument(text));
    // The reader keeps the position of the token it is at; a duplicate key is
    // reported at the key, like any other reader complaint.
    std::optional<std::string> duplicate;
    std::vector<std::unordered_set<std::string>> keys;
    auto reject_duplicates = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) keys.emplace_back();
        else if (event == E::object_end && !keys.empty()) keys.pop_back();
        else if (event == E::key && !keys.empty() && !duplicate) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (!keys.back().insert(key).second) duplicate = key;
        }
        return true;
    };
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(s, reject_duplicates, true, false);
    } catch (const nlohmann::json::parse_error& e) {
        return Error(reader_message(e.what()));
    } catch (const nlohmann::json::out_of_range&) {
        // A number beyond a double (1e999): JSON has no infinity, so it is
        // refused like any reader error, at the position where it ends.
        FailurePosition where;
        nlohmann::json::sax_parse(s, &where);
        // The reader counts the column of the token's last character.
        return Error("number overflow parsing '" + utf8::shorten(where.token, 32) + "' at " +
                     json_text::position(s, where.at > 0 ? where.at - 1 : 0));
    } catch (const nlohmann::json::exception& e) {
        return Error(reader_message(e.what()));
    }
    if (duplicate) {
        // The callback has no position; the second spelling of the key in the
        // text is where the reader met it.
        const std::string quoted = nlohmann::json(*duplicate).dump();
        std::size_t at = s.find(quoted);
        if (at != std::string::npos) at = s.find(quoted, at + 1);
        return Error("duplicate field `" + *duplicate + "` at " + json_text::position(s, std::min(at, s.size())));
    }
    return value;
}

}  // namespace sorvel::ffi

using namespace sorvel;

extern "C" {

SORVEL_EXPORT SorvelOpenResult sorvel_open(const char* path, const char* scratch, const SorvelCancel* cancel) {
    auto fail = [](const Error& e) { return SorvelOpenResult{nullptr, ffi::copy_text(e.message())}; };
    return ffi::guarded(
        [&]() -> SorvelOpenResult {
            auto p = ffi::text_argument(path);
            if (!p) return fail(p.error());
            auto s = ffi::text_argument(scratch);
            if (!s) return fail(s.error());
            if (!cancel) return fail(Error("Missing cancellation token"));
            auto image = decode::open_preview(*p, *s, *cancel);
            if (!image) return fail(image.error());
            auto* handle = new SorvelImage{std::move(*image)};
            return SorvelOpenResult{handle, nullptr};
        },
        [&] { return fail(Error(ffi::kOpenFault)); });
}

SORVEL_EXPORT char* sorvel_info(const SorvelImage* image) {
    return ffi::guarded(
        [&]() -> char* {
            if (!image) return ffi::reply_error(Error("No image"));
            return ffi::reply_ok(image->image->info());
        },
        [] { return ffi::reply_error(Error(ffi::kOperationFault)); });
}

SORVEL_EXPORT void sorvel_image_free(SorvelImage* image) { delete image; }

SORVEL_EXPORT char* sorvel_pixel(const SorvelImage* image, uint32_t x, uint32_t y) {
    return ffi::guarded(
        [&]() -> char* {
            if (!image) return ffi::reply_error(Error("No image"));
            const Image& img = *image->image;
            if (x >= img.info().width || y >= img.info().height) return ffi::reply_error(Error("Outside image"));
            auto rgb = img.rgb(x, y);
            return ffi::reply_ok(nlohmann::json::array({rgb[0], rgb[1], rgb[2]}));
        },
        [] { return ffi::reply_error(Error(ffi::kOperationFault)); });
}

SORVEL_EXPORT void sorvel_string_free(char* text) { std::free(text); }

SORVEL_EXPORT SorvelCancel* sorvel_cancel_new(void) { return new SorvelCancel(); }

SORVEL_EXPORT void sorvel_cancel(SorvelCancel* cancel) {
    if (cancel) cancel->value.store(1, std::memory_order_relaxed);
}

SORVEL_EXPORT void sorvel_cancel_free(SorvelCancel* cancel) { delete cancel; }

SORVEL_EXPORT void sorvel_tile_free(SorvelTileResult* tile) {
    if (!tile) return;
    if (tile->data && tile->len > 0) std::free(tile->data);
    if (tile->error) std::free(tile->error);
}

}  // extern "C"
