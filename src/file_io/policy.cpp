/*
 * Holds the file policy as embedded JSON and turns it into tables on first use. Each table sits in
 * a function-local static, and they build on one another: the extension lists read file_policy(),
 * which reads policy_document(), which parses the text. The exported Lazy objects hold just an
 * accessor's address, so creating them parses nothing. windows_device_name goes through the same
 * route.
 */
#include "file_io/policy.hpp"

#include <algorithm>
#include <string>

#include "core/builtin_json.hpp"
#include "core/encoding.hpp"
#include "core/path_parts.hpp"
#include "core/text_case.hpp"

namespace file_io {

// The page carries the same document; the two copies must stay identical.
// No string holds an escape sequence, so the parsed strings equal the text.
const std::string_view kFilePolicyText = R"({
	"documentExtensions": ["hwp", "hwpx", "hml", "hwt", "hwtx", "owpml"],
	"attachmentKinds": {
		"pdf": "pdf",
		"hwp": "hwp",
		"hwpx": "hwp",
		"hml": "hwp",
		"txt": "text",
		"md": "text",
		"json": "text",
		"jsonl": "text",
		"xml": "text",
		"yaml": "text",
		"yml": "text",
		"log": "text",
		"html": "html",
		"htm": "html",
		"csv": "csv",
		"tsv": "csv",
		"xlsx": "xlsx",
		"xlsm": "xlsx",
		"docx": "docx",
		"pptx": "pptx",
		"odt": "odt",
		"ods": "ods",
		"odp": "odp",
		"png": "image",
		"jpg": "image",
		"jpeg": "image",
		"gif": "image",
		"webp": "image",
		"bmp": "image",
		"avif": "image",
		"heic": "image",
		"heif": "image"
	},
	"cloudNameLimit": 255,
	"cloudFileCount": 10000,
	"cloudFileBytes": 52428800,
	"attachmentFileBytes": 52428800,
	"windowsDeviceNames": ["CON", "PRN", "AUX", "NUL", "COM0", "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8", "COM9", "COM¹", "COM²", "COM³", "LPT0", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9", "LPT¹", "LPT²", "LPT³"],
	"sharePasswordMin": 6,
	"sharePasswordLimit": 128
}
)";

namespace {

constexpr core::BuiltInJson kReader{"file policy"};

const core::Json& policy_document() {
    // The record's strings view into this value, which lives for the process.
    static const core::Json doc = kReader.parse_object(kFilePolicyText);
    return doc;
}

const FilePolicy& file_policy() {
    static const FilePolicy policy = [] {
        const core::Json& doc = policy_document();
        FilePolicy p;
        p.document_extensions = kReader.text_list(doc, "documentExtensions");
        const core::Json& kinds = kReader.field(doc, "attachmentKinds");
        if (!kinds.is_object()) kReader.broken("`attachmentKinds` is not a map");
        for (auto it = kinds.begin(); it != kinds.end(); ++it)
            p.attachment_kinds.emplace_back(it.key(),
                                            kReader.text_of(it.value(), "attachmentKinds"));
        // Puts the pairs in the order the header promises whatever order the parser yields: avif,
        // bmp, csv and so on. attachment_extensions() copies this order and does not sort again.
        std::ranges::sort(p.attachment_kinds, {}, [](const auto& kv) { return kv.first; });
        p.cloud_name_limit = kReader.u64_field(doc, "cloudNameLimit");
        p.cloud_file_bytes = kReader.u64_field(doc, "cloudFileBytes");
        p.attachment_file_bytes = kReader.u64_field(doc, "attachmentFileBytes");
        p.windows_device_names = kReader.text_list(doc, "windowsDeviceNames");
        return p;
    }();
    return policy;
}

const ExtensionList& open_extensions() {
    static const ExtensionList list = [] {
        // A copy, so adding "txt" leaves document_extensions alone; pick_open_path uses that list
        // and must not offer text files. The view of the literal stays valid for the whole run.
        ExtensionList out = file_policy().document_extensions;
        out.push_back("txt");
        return out;
    }();
    return list;
}

const ExtensionList& attachment_extensions() {
    static const ExtensionList list = [] {
        ExtensionList out;
        for (const auto& [ext, kind] : file_policy().attachment_kinds) out.push_back(ext);
        return out;
    }();
    return list;
}

}  // namespace

// The constructor is constexpr and takes a function's address, so these three are ready before any
// dynamic initialisation and start-up code elsewhere can use them.
const Lazy<FilePolicy> FILE_POLICY{&file_policy};
const Lazy<ExtensionList> OPEN_EXTENSIONS{&open_extensions};
const Lazy<ExtensionList> ATTACHMENT_EXTENSIONS{&attachment_extensions};

bool windows_device_name(std::string_view name) {
    // "com1 .tar.hwp" is cut at its first '.' to "com1 ", trimmed to "com1" and matches COM1. A
    // name without a '.' is compared whole, since substr accepts npos as its length; ".hwp" leaves
    // an empty base, which equals no listed name.
    std::string_view base = name.substr(0, name.find('.'));
    while (base.ends_with(' ')) base.remove_suffix(1);
    return std::ranges::any_of(FILE_POLICY->windows_device_names, [&](std::string_view device) {
        return core::equal_ignoring_ascii_case(base, device);
    });
}

}  // namespace file_io
