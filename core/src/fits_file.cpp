#include "fits_file.h"

#include <string>

namespace sorvel {
namespace {

const char* problem(int status) {
    switch (status) {
        case FILE_NOT_OPENED: return "The FITS file cannot be opened";
        case FILE_NOT_CREATED: return "The folder is missing or cannot be written";
        case WRITE_ERROR: return "The FITS file cannot be written";
        case END_OF_FILE:
        case READ_ERROR: return "The FITS file ends before its data";
        case NO_END: return "The FITS header has no END card";
        case UNKNOWN_REC:
        case BAD_SIMPLE:
        case NO_SIMPLE:
        case NO_XTENSION:
        case UNKNOWN_EXT:
        case BAD_KEYCHAR:
        case BAD_ORDER:
        case END_JUNK:
        case BAD_HEADER_FILL: return "The FITS header is damaged";
        case NOT_POS_INT:
        case BAD_BITPIX:
        case BAD_NAXIS:
        case BAD_NAXES:
        case BAD_PCOUNT:
        case BAD_GCOUNT:
        case NO_BITPIX:
        case NO_NAXIS:
        case NO_NAXES:
        case NO_PCOUNT:
        case NO_GCOUNT:
        case BAD_INTKEY:
        case BAD_C2I: return "The FITS header states an invalid image layout";
        case DATA_DECOMPRESSION_ERR:
        case DATA_COMPRESSION_ERR: return "The compressed FITS data is damaged";
        case MEMORY_ALLOCATION: return "The FITS file needs more memory than is available";
        default: return "The FITS library cannot read this file";
    }
}

}  // namespace

Error fits_error(int status) {
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status, text);
    return Error(std::string(text) + " (CFITSIO status " + std::to_string(status) + ")").wrap(problem(status));
}

}  // namespace sorvel
