// The reference recogniser for bench/ocr_page.sh: @gutenye/ocr-node (pinned)
// on the same PP-OCRv4 models and ONNX Runtime, one page per process.
import Ocr from '@gutenye/ocr-node'

const ocr = await Ocr.create()
const lines = await ocr.detect(process.argv[2])
process.stdout.write(lines.map((line) => line.text).join('\n'))
