// The engine linked in process (tests and benchmarks): the table of this
// program's own functions, logging as the program does.
#include "print/engine.hpp"

extern "C" const SorrelPdfEngine* sorrel_pdf_engine(SorrelPdfLog log);

namespace print::engine {

const SorrelPdfEngine* get() {
    return sorrel_pdf_engine(nullptr);
}

}  // namespace print::engine
