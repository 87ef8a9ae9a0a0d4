#pragma once
// PDF documents: each page one picture filling it, written page by page.
//
// A page's size comes from its picture's resolution (300 dpi: 2480 x 3508
// pixels make an A4 page); a picture without one is taken as 72 dpi, one
// point a pixel. Black-and-white pages are CCITT Group 4, the same coding the
// TIFF writer gives them; grey, colour and palette pages are Flate with the
// PNG predictors, the PNG writer's own rows and choices. Either way a reader
// gets back exactly the pixels the other formats hold.

#include <memory>

class DocumentOutput;
class DocumentWriter;

std::unique_ptr<DocumentWriter> CreatePdfDocument(std::unique_ptr<DocumentOutput> output);
