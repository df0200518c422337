"""The progress bar: shown on a terminal only, plain bar without tqdm."""
import io
import sys

import pytest

from corvane_tools.progress import progress_bar


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("with_tqdm", [True, False], ids=["tqdm", "plain"])
def test_bar_on_a_terminal_counts_up(monkeypatch, with_tqdm):
    if not with_tqdm:
        monkeypatch.setitem(sys.modules, "tqdm", None)  # import tqdm fails
    stream = Terminal()
    with progress_bar(3, "zmap images", stream=stream) as bar:
        for _ in range(3):
            bar.update(1)
    text = stream.getvalue()
    assert "zmap images" in text and "3/3" in text


@pytest.mark.parametrize("with_tqdm", [True, False], ids=["tqdm", "plain"])
@pytest.mark.parametrize("stream, total", [(io.StringIO(), 5), (Terminal(), 1)],
                         ids=["not-a-terminal", "single-image"])
def test_no_bar_in_pipes_or_for_one_image(monkeypatch, with_tqdm, stream, total):
    if not with_tqdm:
        monkeypatch.setitem(sys.modules, "tqdm", None)
    with progress_bar(total, stream=stream) as bar:
        bar.update(total)
    assert stream.getvalue() == ""
