// The XISF header: signature block, XML header and the first Image element
// (XISF 1.0, sections on the monolithic file and the Image core element).
#include "xisf.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <pugixml.hpp>

#include "../number.h"
#include "../utf8.h"
#include "source.h"
#include "xisf_internal.h"

namespace sorvel::decode::xisf {
namespace {

using detail::split;
using number::parse_integer;

struct SampleFormat {
    const char* name;
    unsigned bytes;
};
constexpr SampleFormat kSampleFormats[] = {{"UInt8", 1},  {"UInt16", 2},  {"UInt32", 4},
                                           {"UInt64", 8}, {"Float32", 4}, {"Float64", 8}};

// Processes whose presence in the processing history means the pixels were
// stretched, whatever the linearity keywords say.
constexpr std::string_view kStretchProcesses[] = {"HistogramTransformation", "MaskedStretch",
                                                  "GeneralizedHyperbolicStretch", "ArcsinhStretch"};

std::optional<std::string_view> attribute(pugi::xml_node node, const char* name) {
    const pugi::xml_attribute a = node.attribute(name);
    if (!a) return std::nullopt;
    return std::string_view(a.value());
}

std::optional<std::string> attribute_text(pugi::xml_node node, const char* name) {
    if (auto a = attribute(node, name)) return std::string(*a);
    return std::nullopt;
}

// The character data directly inside an element (text and CDATA sections,
// not that of its child elements), joined.
std::string text_of(pugi::xml_node node) {
    std::string out;
    for (pugi::xml_node child : node.children())
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
    return out;
}

Error missing(const char* name) { return Error(std::string("XISF image is missing ") + name); }

Result<std::vector<Subblock>> parse_subblocks(std::string_view text) {
    std::vector<Subblock> out;
    for (std::string_view item : split(text, ':')) {
        const auto pair = split(item, ',');
        if (pair.size() != 2) return Error("Malformed XISF subblocks");
        auto compressed = parse_integer<std::uint64_t>(pair[0]);
        auto uncompressed = parse_integer<std::uint64_t>(pair[1]);
        if (!compressed || !uncompressed) return Error("Malformed XISF subblocks");
        out.push_back({*compressed, *uncompressed});
    }
    return out;
}

void collect_metadata(pugi::xml_node image, metadata::Metadata& m) {
    for (pugi::xml_node child : image.children()) {
        const std::string_view name = child.name();
        if (name == "FITSKeyword") {
            auto key = attribute(child, "name");
            auto value = attribute(child, "value");
            if (key && value) m.insert(std::string(*key), *value);
        } else if (name == "Property") {
            auto id = attribute(child, "id");
            if (!id) continue;
            std::string value;
            if (auto v = attribute(child, "value")) value = *v;
            else value = text_of(child);
            // Decided on the raw value: a history too long to be kept as a
            // field still tells that the data were stretched.
            if (*id == "PixInsight:ProcessingHistory") {
                for (std::string_view process : kStretchProcesses)
                    if (value.find(process) != std::string::npos) m.stretched_history = true;
            }
            m.insert(std::string(*id), value);
        } else if (name == "ColorFilterArray") {
            if (auto pattern = attribute(child, "pattern")) m.insert("ColorFilterArray", *pattern);
        }
    }
}

}  // namespace

Result<Header> header(const std::string& path) {
    SORVEL_TRY(std::vector<std::byte> signature, read_range(path, 0, 16, 16));
    if (std::memcmp(signature.data(), "XISF0100", 8) != 0) return Error("Invalid XISF signature");
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = (length << 8) | std::to_integer<std::uint32_t>(signature[8 + i]);
    SORVEL_TRY(std::vector<std::byte> block, read_range(path, 16, length, kMaxHeaderBytes));
    return parse_header(std::move(block));
}

Result<Header> parse_header(std::vector<std::byte> block) {
    // Capture programs reserve room for the header and pad what they do not
    // use with NUL bytes; the XML ends before them.
    std::size_t size = block.size();
    while (size > 0 && block[size - 1] == std::byte{0}) --size;
    if (auto problem = utf8::problem({reinterpret_cast<const char*>(block.data()), size}))
        return Error(*problem).wrap("The XISF header is not valid UTF-8");

    // Document type declarations are parsed only to be refused: they are the
    // door to entity expansion, and XISF headers have no use for them.
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer_inplace(
        block.data(), size, pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
    if (!parsed)
        return Error("XISF header XML: " + std::string(parsed.description()) + " at byte " +
                     std::to_string(parsed.offset));
    for (pugi::xml_node node : doc.children())
        if (node.type() == pugi::node_doctype)
            return Error("XISF header XML: document type declarations are not allowed");
    const pugi::xml_node root = doc.document_element();
    SORVEL_CHECK(root);

    pugi::xml_node image;
    std::size_t images = 0;
    for (pugi::xml_node node : root.children("Image"))
        if (images++ == 0) image = node;
    if (images == 0) return Error("XISF contains no images");

    auto geometry = attribute(image, "geometry");
    if (!geometry) return missing("geometry");
    auto sample_format = attribute(image, "sampleFormat");
    if (!sample_format) return missing("sampleFormat");
    std::vector<std::uint32_t> dims;
    for (std::string_view part : split(*geometry, ':')) {
        SORVEL_TRY(std::uint32_t n, parse_integer<std::uint32_t>(part));
        dims.push_back(n);
    }
    if (dims.size() != 3) return Error("Only two-dimensional XISF images are supported");
    const SampleFormat* format = nullptr;
    for (const auto& f : kSampleFormats)
        if (*sample_format == f.name) format = &f;
    if (!format) return Error("Unsupported XISF sample format " + std::string(*sample_format));
    if (auto space = attribute(image, "colorSpace"); space && *space != "RGB" && *space != "Gray")
        return Error("Unsupported XISF color space " + std::string(*space));

    Header h;
    SORVEL_TRY(h.info, ImageInfo::create(dims[0], dims[1], dims[2], "XISF", format->name));
    if (images > 1)
        h.info.warnings.push_back("Displaying the first of " + std::to_string(images) + " XISF images.");
    h.bytes_per_sample = format->bytes;
    const std::uint64_t block_bytes =
        std::uint64_t{dims[0]} * format->bytes * dims[1] * dims[2];  // <= 4e9 pixels * 8 bytes
    if (block_bytes > kMaxScratchBytes) return Error("XISF block exceeds 12 GB scratch limit");

    collect_metadata(image, h.info.metadata);

    h.location = attribute_text(image, "location");
    pugi::xml_node data = image;
    if (h.location && *h.location == "embedded") {
        data = image.child("Data");
        if (!data) return Error("Missing embedded XISF Data element");
    }
    h.compression = attribute_text(data, "compression");
    h.checksum = attribute_text(data, "checksum");
    if (auto e = attribute(data, "encoding")) h.encoding = *e;
    h.data_text = text_of(data);

    // Writers spell these "Planar"/"Normal" as often as in lower case: the
    // comparison ignores ASCII case, or real files would be refused.
    auto same = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) == y;
               });
    };
    if (auto order = attribute(image, "byteOrder")) {
        if (same(*order, "big")) h.little_endian = false;
        else if (!same(*order, "little")) return Error("Unsupported XISF byte order " + std::string(*order));
    }
    if (auto storage = attribute(image, "pixelStorage")) {
        if (same(*storage, "normal")) h.planar = false;
        else if (!same(*storage, "planar"))
            return Error("Unsupported XISF pixel storage " + std::string(*storage));
    }
    if (auto subblocks = attribute(data, "subblocks")) {
        SORVEL_TRY(h.subblocks, parse_subblocks(*subblocks));
    }
    if (h.compression) h.info.compression = h.compression->substr(0, h.compression->find(':'));
    return h;
}

Result<std::unique_ptr<Image>> decode(const std::string& path, const std::string& scratch_dir,
                                      const CancelFlag& flag) {
    SORVEL_TRY(Header h, header(path));
    return decode_block(std::move(h), path, scratch_dir, flag);
}

}  // namespace sorvel::decode::xisf
