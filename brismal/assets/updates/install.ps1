# The install helper of the desktop program. Started by the program as
#   powershell.exe -NoProfile -NonInteractive -WindowStyle Hidden -ExecutionPolicy Bypass
#       -File install.ps1 -Config install.json
# in its own install folder. It checks the archive itself, unpacks it into the folder, reports
# through the files "phase", "ready" and "failed" beside install.json, waits until the program
# has ended (giving up when "cancelled" appears), copies the new files over the installation
# and starts it again.
param(
    [Parameter(Mandatory = $true)][string]$Config
)

Set-StrictMode -Version 2.0
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'

$PollMilliseconds = 100
# The program quits within seconds of "ready"; one that never does is not replaced.
$ExitWaitSeconds = 600
$ConfigLimit = 64 * 1024
$Executable = 'brismal.exe'

$ConfigPath = [System.IO.Path]::GetFullPath($Config)
$Folder = [System.IO.Path]::GetDirectoryName($ConfigPath)

function Write-Log([string]$Text) {
    try {
        $line = (Get-Date).ToString('s') + ' ' + $Text + [Environment]::NewLine
        [System.IO.File]::AppendAllText((Join-Path $Folder 'helper.log'), $line)
    } catch {
    }
}

function Write-Status([string]$Name, [string]$Text) {
    # Moved into place, so the program never reads half a word.
    $pending = Join-Path $Folder ($Name + '.pending')
    $final = Join-Path $Folder $Name
    [System.IO.File]::WriteAllText($pending, $Text)
    if (Test-Path -LiteralPath $final) {
        Remove-Item -LiteralPath $final -Force
    }
    Move-Item -LiteralPath $pending -Destination $final -Force
}

function Read-Config {
    $info = Get-Item -LiteralPath $ConfigPath
    if ($info.Length -gt $ConfigLimit) {
        throw 'install.json is too large'
    }
    $text = [System.IO.File]::ReadAllText($ConfigPath, [System.Text.Encoding]::UTF8)
    $value = ConvertFrom-Json -InputObject $text
    foreach ($key in 'pid', 'target', 'archive', 'sha256', 'bytes', 'platform', 'versionName',
        'versionCode') {
        if ($null -eq $value.PSObject.Properties[$key]) {
            throw ('install.json lacks ' + $key)
        }
    }
    return $value
}

function Test-Archive($Settings) {
    $archive = Get-Item -LiteralPath $Settings.archive
    if ($archive.Length -ne [int64]$Settings.bytes) {
        throw "the archive's size is not the release's"
    }
    $digest = (Get-FileHash -LiteralPath $Settings.archive -Algorithm SHA256).Hash.ToLowerInvariant()
    if ($digest -ne [string]$Settings.sha256) {
        throw "the archive's SHA-256 is not the release's"
    }
}

function Test-Inside([string]$Root, [string]$Path) {
    return $Path.StartsWith($Root + [System.IO.Path]::DirectorySeparatorChar,
        [System.StringComparison]::OrdinalIgnoreCase)
}

function Expand-Release($Settings, [string]$Staging) {
    Add-Type -AssemblyName System.IO.Compression
    Add-Type -AssemblyName System.IO.Compression.FileSystem
    if (Test-Path -LiteralPath $Staging) {
        Remove-Item -LiteralPath $Staging -Recurse -Force
    }
    $root = [System.IO.Path]::GetFullPath((New-Item -ItemType Directory -Path $Staging).FullName)
    $zip = [System.IO.Compression.ZipFile]::OpenRead($Settings.archive)
    try {
        # Every entry is checked before the first one is written.
        $planned = @()
        foreach ($entry in $zip.Entries) {
            $name = $entry.FullName
            $parts = $name -split '[\\/]'
            if ([string]::IsNullOrEmpty($name) -or $name.StartsWith('/') -or
                $name.StartsWith('\') -or $name.Contains(':') -or
                ($parts | Where-Object { $_ -eq '..' -or $_ -eq '.' })) {
                throw ('an entry would land outside the installation: ' + $name)
            }
            $path = [System.IO.Path]::GetFullPath([System.IO.Path]::Combine($root, $name))
            if (-not (Test-Inside $root $path)) {
                throw ('an entry would land outside the installation: ' + $name)
            }
            $planned += , @($entry, $path)
        }
        foreach ($item in $planned) {
            $entry = $item[0]
            $path = $item[1]
            if ($entry.FullName.EndsWith('/') -or $entry.FullName.EndsWith('\')) {
                New-Item -ItemType Directory -Path $path -Force | Out-Null
                continue
            }
            New-Item -ItemType Directory -Path ([System.IO.Path]::GetDirectoryName($path)) -Force |
                Out-Null
            [System.IO.Compression.ZipFileExtensions]::ExtractToFile($entry, $path, $true)
        }
    } finally {
        $zip.Dispose()
    }
}

# True once the program has ended; false when the hand-off was cancelled.
function Wait-ProgramExit($Settings) {
    $cancelled = Join-Path $Folder 'cancelled'
    $deadline = (Get-Date).AddSeconds($ExitWaitSeconds)
    $process = $null
    try {
        $process = [System.Diagnostics.Process]::GetProcessById([int]$Settings.pid)
    } catch {
        return $true
    }
    try {
        while ((Get-Date) -lt $deadline) {
            if (Test-Path -LiteralPath $cancelled) {
                return $false
            }
            if ($process.WaitForExit($PollMilliseconds)) {
                return $true
            }
        }
    } finally {
        $process.Dispose()
    }
    throw 'the program did not end'
}

function Copy-Release([string]$Staging, [string]$Target) {
    $root = [System.IO.Path]::GetFullPath($Staging)
    foreach ($file in Get-ChildItem -LiteralPath $root -Recurse -File -Force) {
        $relative = $file.FullName.Substring($root.Length).TrimStart('\', '/')
        $destination = Join-Path $Target $relative
        New-Item -ItemType Directory -Path ([System.IO.Path]::GetDirectoryName($destination)) -Force |
            Out-Null
        $pending = $destination + '.pelvaro-new'
        Copy-Item -LiteralPath $file.FullName -Destination $pending -Force
        Move-Item -LiteralPath $pending -Destination $destination -Force
    }
}

try {
    $settings = Read-Config
    Write-Status 'phase' 'verifying'
    Test-Archive $settings
    Write-Status 'phase' 'extracting'
    $staging = Join-Path $Folder 'staging'
    Expand-Release $settings $staging
    Write-Status 'phase' 'waiting'
    Write-Status 'ready' 'ready'
    if (-not (Wait-ProgramExit $settings)) {
        Write-Log 'cancelled by the program'
        exit 0
    }
    Copy-Release $staging $settings.target
    Write-Log ('installed ' + $settings.versionName + ' (' + $settings.versionCode + ')')
    $program = Join-Path $settings.target $Executable
    if (Test-Path -LiteralPath $program) {
        Start-Process -FilePath $program -WorkingDirectory $settings.target | Out-Null
    }
    exit 0
} catch {
    Write-Log ('failed: ' + $_.Exception.Message)
    try {
        Write-Status 'failed' 'failed'
    } catch {
    }
    exit 1
}
