"""Renders the sample images in this folder (run once; the PNGs are committed).

Each page is a short notice set in two Debian fonts, photographed-looking
enough to exercise detection: an off-white background, dark grey ink and a
slight blur. The Vietnamese page says what the English one says.
"""

from pathlib import Path

from PIL import Image, ImageDraw, ImageFilter, ImageFont

HERE = Path(__file__).parent
FONTS = Path("/usr/share/fonts/truetype")

ENGLISH = [
    ("DejaVuSerif-Bold.ttf", 34, "Opening Hours"),
    ("DejaVuSans.ttf", 24, "Monday to Friday: 8:30 am - 6:00 pm"),
    ("DejaVuSans.ttf", 24, "Saturday: 9:00 am - 1:00 pm"),
    ("DejaVuSans.ttf", 24, "Closed on Sundays and public holidays."),
    ("DejaVuSerif.ttf", 22, "Call 555-0142 or write to help@example.org"),
]

VIETNAMESE = [
    ("DejaVuSerif-Bold.ttf", 34, "Giờ mở cửa"),
    ("DejaVuSans.ttf", 24, "Thứ Hai đến Thứ Sáu: 8:30 - 18:00"),
    ("DejaVuSans.ttf", 24, "Thứ Bảy: 9:00 - 13:00"),
    ("DejaVuSans.ttf", 24, "Nghỉ Chủ nhật và các ngày lễ."),
    ("DejaVuSerif.ttf", 22, "Gọi 555-0142 hoặc viết thư cho help@example.org"),
]


def render(lines, size=(760, 340)) -> Image.Image:
    image = Image.new("RGB", size, (246, 243, 236))
    draw = ImageDraw.Draw(image)
    y = 30
    for font_name, points, text in lines:
        font = ImageFont.truetype(str(FONTS / "dejavu" / font_name), points)
        draw.text((40, y), text, font=font, fill=(40, 40, 48))
        y += int(points * 2.0)
    return image.filter(ImageFilter.GaussianBlur(0.6))


if __name__ == "__main__":
    render(ENGLISH).save(HERE / "english.png", optimize=True)
    render(VIETNAMESE).save(HERE / "vietnamese.png", optimize=True)
