#!/usr/bin/python3
"""Draws the product logo of the KESTRALVINE ZEL Client: a 256 x 256 RGBA PNG
with a transparent background (a rounded tile, a stylised kestrel wing and the
letters "ZEL"). Run from the repository root: /usr/bin/python3 scripts/make_logo.py
Needs Debian's python3-pil and fonts-dejavu-core."""

from PIL import Image, ImageDraw, ImageFont

SIZE = 256
SCALE = 4  # drawn large, then reduced, for smooth edges
S = SIZE * SCALE


def main() -> None:
    img = Image.new("RGBA", (S, S), (0, 0, 0, 0))
    draw = ImageDraw.Draw(img)

    # Tile: deep teal to blue vertical gradient inside a rounded square.
    tile = Image.new("RGBA", (S, S))
    top, bottom = (16, 122, 128), (28, 58, 140)
    for y in range(S):
        t = y / (S - 1)
        color = tuple(round(a + (b - a) * t) for a, b in zip(top, bottom)) + (255,)
        ImageDraw.Draw(tile).line([(0, y), (S, y)], fill=color)
    mask = Image.new("L", (S, S), 0)
    margin = 10 * SCALE
    ImageDraw.Draw(mask).rounded_rectangle(
        [margin, margin, S - margin, S - margin], radius=52 * SCALE, fill=255)
    img.paste(tile, (0, 0), mask)

    # Wing: three swept feathers rising from lower left.
    feathers = [
        [(50, 122), (206, 30), (186, 72), (64, 136)],
        [(56, 140), (214, 74), (190, 106), (70, 152)],
        [(62, 158), (206, 116), (180, 138), (76, 168)],
    ]
    shades = [(255, 214, 102, 255), (255, 186, 73, 255), (244, 150, 52, 255)]
    for points, shade in zip(feathers, shades):
        draw.polygon([(x * SCALE, y * SCALE) for x, y in points], fill=shade)

    # Lettering.
    font = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 40 * SCALE)
    text = "ZEL"
    box = draw.textbbox((0, 0), text, font=font)
    width = box[2] - box[0]
    draw.text(((S - width) / 2 - box[0], 184 * SCALE - box[1]),
              text, font=font, fill=(255, 255, 255, 255))

    img = img.resize((SIZE, SIZE), Image.LANCZOS)
    img.save("assets/logo.png", optimize=True)


if __name__ == "__main__":
    main()
